// AES-256-GCM, the random source and SHA-256 through the system's CNG (BCrypt).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/error_texts.h"
#include "platform/windows/windows_services.h"

namespace lorvex::windows_platform {

inline bool ok(NTSTATUS status) { return status >= 0; }

namespace {

// BCrypt takes one message in one call of 32-bit length: the limit here, below
// GCM's own (2^36 - 32 bytes). Chained calls could go further, but wine gives
// them other results than one call, so they cannot be checked on this machine.
constexpr std::uint64_t kGcmMaxPlain = std::numeric_limits<ULONG>::max() - kGcmTagSize;
// The random source's pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

class Key {
 public:
  Key(void* algorithm, AesKey bytes) {
    if (algorithm == nullptr ||
        !ok(BCryptGenerateSymmetricKey(static_cast<BCRYPT_ALG_HANDLE>(algorithm), &key_, nullptr, 0,
                                       const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0)))
      key_ = nullptr;
  }
  ~Key() {
    if (key_) BCryptDestroyKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE get() const { return key_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
};

// Runs BCryptEncrypt or BCryptDecrypt over `size` bytes from `in` to `out`,
// with the tag in `tag` (made, or checked).
bool run_gcm(bool encrypt, const Key& key, GcmNonce nonce, const std::uint8_t* in, std::uint8_t* out,
             std::size_t size, std::uint8_t* tag) {
  if (!key.get()) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kGcmTagSize);
  ULONG taken = 0;
  // An empty message still needs a buffer to point at.
  std::uint8_t none = 0;
  PUCHAR from = size == 0 ? &none : const_cast<PUCHAR>(in);
  PUCHAR to = size == 0 ? &none : out;
  const ULONG length = static_cast<ULONG>(size);
  const NTSTATUS status = encrypt ? BCryptEncrypt(key.get(), from, length, &info, nullptr, 0, to, length, &taken, 0)
                                  : BCryptDecrypt(key.get(), from, length, &info, nullptr, 0, to, length, &taken, 0);
  if (!ok(status) || taken != length) return false;
  return true;
}

bool equal_in_constant_time(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < size; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<void> CngRandom::fill(std::span<std::uint8_t> out) {
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t piece = std::min(out.size() - done, kPiece);
    if (!ok(BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(piece), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      SecureZeroMemory(out.data(), out.size());
      return fail(texts::kRandomFailed);
    }
    done += piece;
  }
  return {};
}

CngCipher::CngCipher() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0))) return;
  if (!ok(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                            sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return;
  }
  algorithm_ = algorithm;
}

CngCipher::~CngCipher() {
  if (algorithm_) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(algorithm_), 0);
}

bool CngCipher::seal(AesKey key, GcmNonce nonce, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  if (plain.size() > kGcmMaxPlain || out.size() != plain.size() + kGcmTagSize) return false;
  const Key handle(algorithm_, key);
  if (!run_gcm(true, handle, nonce, plain.data(), out.data(), plain.size(), out.data() + plain.size())) {
    SecureZeroMemory(out.data(), out.size());
    return false;
  }
  return true;
}

bool CngCipher::open_in_place(AesKey key, GcmNonce nonce, std::span<std::uint8_t> buffer) {
  if (buffer.size() < kGcmTagSize) return false;
  const std::size_t size = buffer.size() - kGcmTagSize;
  if (size > kGcmMaxPlain) return false;
  const Key handle(algorithm_, key);
  std::uint8_t tag[kGcmTagSize];
  std::memcpy(tag, buffer.data() + size, sizeof tag);
  bool opened;
  if (size == 0) {
    // Some implementations accept any tag for an empty message: make the right
    // one and compare it here.
    std::uint8_t expected[kGcmTagSize];
    opened = run_gcm(true, handle, nonce, nullptr, nullptr, 0, expected) &&
             equal_in_constant_time(expected, tag, sizeof tag);
  } else {
    std::vector<std::uint8_t> plain(size);
    opened = run_gcm(false, handle, nonce, buffer.data(), plain.data(), size, tag);
    if (opened) std::copy(plain.begin(), plain.end(), buffer.begin());
    SecureZeroMemory(plain.data(), plain.size());
  }
  if (!opened) SecureZeroMemory(buffer.data(), buffer.size());
  return opened;
}

}  // namespace lorvex::windows_platform

namespace lorvex {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  using windows_platform::ok;
  std::array<std::uint8_t, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool done = ok(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
              ok(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  for (std::size_t at = 0; done && at < bytes.size();) {
    const std::size_t piece = std::min(bytes.size() - at, std::size_t{1} << 30);
    done = ok(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + at), static_cast<ULONG>(piece), 0));
    at += piece;
  }
  done = done && ok(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  // Only the build-time table and its tests hash; a system without SHA-256 cannot go on.
  if (!done) std::abort();
  return digest;
}

}  // namespace lorvex
