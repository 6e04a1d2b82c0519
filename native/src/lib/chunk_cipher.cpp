// The chunk cipher: nonce (8 random bytes, then the chunk index big-endian) |
// AES-256-GCM cipher text | 16-byte tag, no associated data.
#include <algorithm>

#include "lib/commands.h"
#include "lib/error_texts.h"

namespace lorvex {
namespace {

// The 32 bytes of an AES-256 key.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
// Of the 12 nonce bytes, the first 8 are random and the last 4 are the chunk index.
constexpr std::size_t kRandomPart = 8;

}  // namespace

Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& handle, const std::vector<std::uint8_t>& key,
                                                     const std::vector<std::uint8_t>& chunk,
                                                     std::uint32_t chunk_index) {
  if (key.size() != kKeySize) return fail(texts::kKeyMustBe32Bytes);
  // The output is nonce, cipher text and tag in one buffer: a 100-byte chunk gives 12 + 100 + 16 =
  // 128 bytes.
  std::vector<std::uint8_t> out(kNonceSize + chunk.size() + kGcmTagSize);
  auto nonce = std::span(out).first<kNonceSize>();
  if (!handle.random().fill(nonce.first<kRandomPart>())) return fail(texts::kRandomFailed);
  // Big-endian: chunk index 258 becomes 00 00 01 02.
  nonce[8] = static_cast<std::uint8_t>(chunk_index >> 24);
  nonce[9] = static_cast<std::uint8_t>(chunk_index >> 16);
  nonce[10] = static_cast<std::uint8_t>(chunk_index >> 8);
  nonce[11] = static_cast<std::uint8_t>(chunk_index);
  // seal writes the cipher text and then the tag into the space after the nonce. A failure here is
  // reported with the authentication-failure text.
  if (!handle.cipher().seal(std::span(key).first<kKeySize>(), nonce, chunk,
                            std::span(out).subspan(kNonceSize))) {
    return fail(texts::kAuthenticationFailed);
  }
  return out;
}

Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& handle, const std::vector<std::uint8_t>& key,
                                                     std::vector<std::uint8_t> encrypted_chunk) {
  if (key.size() != kKeySize) return fail(texts::kKeyMustBe32Bytes);
  // Under 12 bytes fails as too short. Between 12 and 27 bytes, the tag check below fails it as an
  // authentication failure.
  if (encrypted_chunk.size() < kNonceSize) return fail(texts::kChunkTooShort);
  std::array<std::uint8_t, kNonceSize> nonce;
  std::copy_n(encrypted_chunk.begin(), kNonceSize, nonce.begin());
  // The argument is ours: shift the body down and open it in place, no second buffer.
  encrypted_chunk.erase(encrypted_chunk.begin(), encrypted_chunk.begin() + kNonceSize);
  if (encrypted_chunk.size() < kGcmTagSize ||
      !handle.cipher().open_in_place(std::span(key).first<kKeySize>(), nonce, encrypted_chunk)) {
    return fail(texts::kAuthenticationFailed);
  }
  // Removes the tag left at the end, leaving only the plain text.
  encrypted_chunk.resize(encrypted_chunk.size() - kGcmTagSize);
  return encrypted_chunk;
}

}  // namespace lorvex
