/*
 * Returns the 32-byte SHA-256 digest of a byte span in one OpenSSL call.
 */
#include <openssl/sha.h>

#include "lib/platform/crypto.h"

namespace lorvex {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

}  // namespace lorvex
