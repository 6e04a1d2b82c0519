/*
 * Tests encrypt_file_chunk and decrypt_file_chunk through the CommandWorld fixture, whose random
 * source can be given a byte pattern, made to fail, and asked how often it was called. A sealed
 * chunk is a 12-byte nonce, then the cipher text, then a 16-byte tag, so it is always 28 bytes
 * longer than its plain text. The nonce is 8 random bytes followed by the chunk index in 4
 * big-endian bytes. Answers made with WebCrypto AES-GCM check that chunks move both ways between
 * the page and this code. The last test drives the platform cipher directly.
 */
#include <gtest/gtest.h>

#include "lib/command_test_support.h"
#include "lib/commands.h"

namespace lorvex::testing {
namespace {

using ChunkCipher = CommandWorld;

// A 32-byte key of zero bytes.
const std::vector<std::uint8_t> kZeroKey(32, 0);

// Made once with WebCrypto (AES-GCM, the in-page cipher's primitive): key bytes
// i*7+1, nonces as below, no associated data.
const std::vector<std::uint8_t> kWebKey = from_hex("01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da");
struct WebVector {
  std::string plain_hex;
  std::string chunk_hex;  // nonce | cipher text | tag
  // The chunk index the vector was sealed with; it sits in nonce bytes 8 to 11, so sealing again
  // with it and the same random bytes reproduces chunk_hex.
  std::uint32_t index;
};
// Three vectors: an index that spans two bytes (258), the largest 32-bit index, and an empty plain
// text.
const WebVector kWebVectors[] = {
    {"ecb2aded81ac20ed9598eb82982c206368756e6b206f6e65",
     "9a3c11fe00427de1000001028424d584125ce9cac5f699dbf6c047cf5439dac819cebaca4f201d206c694eb8d850725678613145", 258},
    {"00254a6f94b9de03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3",
     "0102030405060708ffffffffbe321e607bafcd95df1e122f27d8384f6c2517fe977d995be4113e85d3ff568a439bcaa7e9480cfe1fd22f02"
     "9c513ba81f17a041663c1029",
     4294967295u},
    {"", "deadbeef000102030000000076ae63946bb2b1afa5c7c19b03cf36a1", 0},
};

TEST_F(ChunkCipher, KnownAnswersUnderZeroKeyAndNonce) {
  // A fixed random pattern makes the nonce, and so the whole output, the same on every run.
  random->pattern = {0};
  auto empty = encrypt_file_chunk(*handle, kZeroKey, {}, 0);
  ASSERT_TRUE(empty);
  // An empty plain text still yields 28 bytes: the 12-byte nonce and the 16-byte tag.
  EXPECT_EQ(*empty, from_hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b"));
  auto block = encrypt_file_chunk(*handle, kZeroKey, std::vector<std::uint8_t>(16, 0), 0);
  ASSERT_TRUE(block);
  // 16 plain bytes give 12 + 16 + 16 = 44 bytes.
  EXPECT_EQ(*block, from_hex("000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
}

TEST_F(ChunkCipher, WebCryptoChunksOpenHereAndOursMatchThemByteForByte) {
  for (const auto& v : kWebVectors) {
    const auto chunk = from_hex(v.chunk_hex);
    auto opened = decrypt_file_chunk(*handle, kWebKey, chunk);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, from_hex(v.plain_hex));
    // With the same 8 random bytes our output is the WebCrypto chunk itself, so
    // the in-page cipher opens what we make.
    random->pattern.assign(chunk.begin(), chunk.begin() + 8);
    auto sealed = encrypt_file_chunk(*handle, kWebKey, from_hex(v.plain_hex), v.index);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, chunk);
  }
}

TEST_F(ChunkCipher, LayoutLengthsAndIndexBytes) {
  const std::pair<std::uint32_t, std::vector<std::uint8_t>> indexes[] = {
      {0, {0, 0, 0, 0}}, {258, {0, 0, 1, 2}}, {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF}}};
  for (std::size_t size : {0u, 1u, 32768u}) {
    for (const auto& [index, bytes] : indexes) {
      std::vector<std::uint8_t> chunk(size, 0x5A);
      auto sealed = encrypt_file_chunk(*handle, kWebKey, chunk, index);
      ASSERT_TRUE(sealed);
      // 28 = the 12-byte nonce plus the 16-byte tag, for every size, including 0.
      ASSERT_EQ(sealed->size(), size + 28);
      // Bytes 8 to 11 hold the index most significant byte first. For example 258 = 0x00000102
      // gives {0, 0, 1, 2}.
      EXPECT_EQ(std::vector<std::uint8_t>(sealed->begin() + 8, sealed->begin() + 12), bytes);
      EXPECT_EQ(*decrypt_file_chunk(*handle, kWebKey, *sealed), chunk);
    }
  }
}

// Two calls with the same key, chunk and index must still differ, because each draws new random
// nonce bytes.
TEST_F(ChunkCipher, EveryCallDrawsFreshRandomBytes) {
  const auto chunk = bytes_of("same chunk");
  auto a = encrypt_file_chunk(*handle, kWebKey, chunk, 7);
  auto b = encrypt_file_chunk(*handle, kWebKey, chunk, 7);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 8), std::vector<std::uint8_t>(b->begin(), b->begin() + 8));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt_file_chunk(*handle, kWebKey, *a), chunk);
  EXPECT_EQ(*decrypt_file_chunk(*handle, kWebKey, *b), chunk);
}

TEST_F(ChunkCipher, WrongKeyLengthsFailBeforeAnythingElse) {
  // Lengths on both sides of 32 are refused, including 16 and 24, which AES itself would accept.
  for (std::size_t size : {0u, 16u, 24u, 31u, 33u}) {
    std::vector<std::uint8_t> key(size, 1);
    EXPECT_EQ(encrypt_file_chunk(*handle, key, bytes_of("x"), 0).error(), texts::kKeyMustBe32Bytes);
    // The empty chunk would also fail the length check, so getting the key error shows that the
    // key is checked first.
    EXPECT_EQ(decrypt_file_chunk(*handle, key, {}).error(), texts::kKeyMustBe32Bytes) << "key before length";
  }
  EXPECT_EQ(random->calls, 0) << "no random bytes are drawn for a refused key";
}

TEST_F(ChunkCipher, ShortAndForgedChunks) {
  struct Row {
    std::size_t size;
    const char* error;
  };
  // Under 12 bytes there is no whole nonce, so the chunk is too short. From 12 to 27 bytes, and at
  // 28 zero bytes, the call gets as far as authentication and fails there.
  for (auto [size, error] : {Row{0, texts::kChunkTooShort}, Row{11, texts::kChunkTooShort},
                             Row{12, texts::kAuthenticationFailed}, Row{27, texts::kAuthenticationFailed},
                             Row{28, texts::kAuthenticationFailed}}) {
    EXPECT_EQ(decrypt_file_chunk(*handle, kWebKey, std::vector<std::uint8_t>(size, 0)).error(), error) << size;
  }
  // Every single flipped bit, in nonce, cipher text and tag, fails; a good
  // chunk opens before and after.
  const auto chunk = from_hex(kWebVectors[0].chunk_hex);
  // Every bit position in turn. For example, bit 10 flips bit 2 of byte 1.
  for (std::size_t bit = 0; bit < chunk.size() * 8; ++bit) {
    auto forged = chunk;
    forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(decrypt_file_chunk(*handle, kWebKey, forged).error(), texts::kAuthenticationFailed) << bit;
  }
  EXPECT_EQ(decrypt_file_chunk(*handle, kZeroKey, chunk).error(), texts::kAuthenticationFailed);
  auto extra = chunk;
  extra.push_back(0);
  // One extra trailing byte changes where the tag is taken from, so authentication fails rather
  // than the byte being ignored.
  EXPECT_EQ(decrypt_file_chunk(*handle, kWebKey, extra).error(), texts::kAuthenticationFailed);
  EXPECT_EQ(*decrypt_file_chunk(*handle, kWebKey, chunk), from_hex(kWebVectors[0].plain_hex));
}

// With an empty plain text, the tag and nonce are all that is checked, so each of their bits must
// matter on its own.
TEST_F(ChunkCipher, AnEmptyChunkWithAWrongTagIsRefused) {
  const auto chunk = from_hex(kWebVectors[2].chunk_hex);
  ASSERT_TRUE(decrypt_file_chunk(*handle, kWebKey, chunk));
  for (std::size_t bit = 0; bit < chunk.size() * 8; ++bit) {
    auto forged = chunk;
    forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(decrypt_file_chunk(*handle, kWebKey, forged).error(), texts::kAuthenticationFailed) << bit;
  }
  auto zero_tag = chunk;
  // Zeroes the last 16 bytes, the tag.
  std::fill(zero_tag.end() - 16, zero_tag.end(), 0);
  EXPECT_EQ(decrypt_file_chunk(*handle, kWebKey, zero_tag).error(), texts::kAuthenticationFailed);
}

TEST_F(ChunkCipher, EmptyChunkOpensToNothing) {
  auto sealed = encrypt_file_chunk(*handle, kZeroKey, {}, 3);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 28u);
  auto opened = decrypt_file_chunk(*handle, kZeroKey, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(ChunkCipher, FailingRandomSourceGivesNoOutput) {
  random->failing = true;
  EXPECT_EQ(encrypt_file_chunk(*handle, kZeroKey, bytes_of("x"), 0).error(), texts::kRandomFailed);
}

// Seals 64 bytes of 0x41 into a 64 + 16 byte buffer, then flips a tag bit. The failed in-place
// open must leave the buffer all zero, holding neither the plain text nor the cipher text.
TEST(SystemCipher, FailedOpenLeavesNoPlainText) {
  auto system = system_cipher();
  Cipher& cipher = *system;
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> plain(64, 0x41), sealed(64 + 16);
  ASSERT_TRUE(cipher.seal(std::span(kZeroKey).first<32>(), nonce, plain, sealed));
  sealed.back() ^= 1;
  EXPECT_FALSE(cipher.open_in_place(std::span(kZeroKey).first<32>(), nonce, sealed));
  EXPECT_EQ(std::count(sealed.begin(), sealed.end(), 0x41), 0);
  EXPECT_EQ(std::count(sealed.begin(), sealed.end(), 0), static_cast<long>(sealed.size()));
}

}  // namespace
}  // namespace lorvex::testing
