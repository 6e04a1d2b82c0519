/*
 * Seals and opens AES-256-GCM messages through OpenSSL's EVP interface and fills buffers with
 * random bytes. new_ctx prepares a context for one direction, and update feeds it the input in
 * pieces small enough for EVP's int lengths. A sealed message is the cipher text followed by the
 * tag, and open_in_place takes that same layout. Any failure wipes the output buffer before
 * returning.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "lib/error_texts.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// GCM's limit for one message: 2^39 - 256 bits.
constexpr std::uint64_t kGcmMaxPlain = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; feed large inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Lets the unique_ptr free the context on every return path, including a failure part way through
// sealing or opening.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Returns null when allocation or setup fails, so each caller checks the context before use.
Ctx new_ctx(AesKey key, GcmNonce nonce, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  // 12-byte nonces are GCM's default IV length.
  int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                   : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  return ok == 1 ? std::move(ctx) : nullptr;
}

// GCM is a stream mode, so each piece writes exactly as many bytes as it reads, and a short write
// counts as failure; 2^30 + 5 bytes go in as one 2^30 piece, then 5. open_in_place passes the same
// pointer for in and out.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    std::size_t piece = size < kPiece ? size : kPiece;
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(piece))
                     : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(piece));
    if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
    in += piece;
    out += piece;
    size -= piece;
  }
  return true;
}

}  // namespace

// A size above INT_MAX cannot be passed to RAND_bytes; on failure the buffer is wiped so no
// partial output gets used.
Result<void> OpenSslRandom::fill(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(texts::kRandomFailed);
  }
  return {};
}

bool OpenSslCipher::seal(AesKey key, GcmNonce nonce, std::span<const std::uint8_t> plain,
                         std::span<std::uint8_t> out) {
  // out must be exactly the plain text plus one tag: the cipher text fills the first plain.size()
  // bytes and the tag fills the rest.
  if (plain.size() > kGcmMaxPlain || out.size() != plain.size() + kGcmTagSize) return false;
  Ctx ctx = new_ctx(key, nonce, true);
  int tail = 0;
  // GCM's Final writes no bytes, so pointing it at the tag's place is harmless; GET_TAG then fills
  // that place.
  if (!ctx || !update(ctx.get(), true, plain.data(), out.data(), plain.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plain.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  return true;
}

bool OpenSslCipher::open_in_place(AesKey key, GcmNonce nonce, std::span<std::uint8_t> buffer) {
  // A buffer of tag size plus 4 opens to 4 bytes of plain text, left at its front; a buffer
  // shorter than a tag fails.
  if (buffer.size() < kGcmTagSize) return false;
  const std::size_t size = buffer.size() - kGcmTagSize;
  if (size > kGcmMaxPlain) return false;
  std::uint8_t tag[kGcmTagSize];
  std::copy(buffer.end() - kGcmTagSize, buffer.end(), tag);
  Ctx ctx = new_ctx(key, nonce, false);
  int tail = 0;
  // EVP decrypts before it can check the tag (in constant time, at Final); a
  // failed check wipes what was decrypted so no plain text survives.
  bool ok = ctx && update(ctx.get(), false, buffer.data(), buffer.data(), size) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), buffer.data() + size, &tail) == 1;
  if (!ok) OPENSSL_cleanse(buffer.data(), buffer.size());
  return ok;
}

}  // namespace lorvex::linux_platform
