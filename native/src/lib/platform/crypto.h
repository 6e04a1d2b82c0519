#pragma once
// The cryptographically secure random source and the AES-256-GCM cipher (96-bit
// nonce, full 128-bit tag, no associated data).
#include <array>
#include <cstdint>
#include <span>

#include "lib/result.h"

namespace lorvex {

using AesKey = std::span<const std::uint8_t, 32>;
using GcmNonce = std::span<const std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagSize = 16;

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with fresh unpredictable bytes, or fails and leaves nothing usable.
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  // Seals `plain` into `out`, which holds exactly plain.size() + 16 bytes:
  // cipher text, then tag. `out` may not overlap `plain`. Fails only for a
  // message above GCM's length limit.
  virtual bool seal(AesKey key, GcmNonce nonce, std::span<const std::uint8_t> plain,
                    std::span<std::uint8_t> out) = 0;
  // Opens `buffer` (cipher text then tag) in place; on success the first
  // buffer.size() - 16 bytes hold the plain text. On failure the buffer holds no
  // plain text. Buffers under 16 bytes fail.
  virtual bool open_in_place(AesKey key, GcmNonce nonce, std::span<std::uint8_t> buffer) = 0;
};

// SHA-256 of `bytes` (the page table's script hashes).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace lorvex
