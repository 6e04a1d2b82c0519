// Chunk cipher throughput: encrypt_file_chunk and decrypt_file_chunk of 32 KiB
// chunks through handle_command (JSON text in, JSON text out), against raw
// AES-256-GCM on the same chunks. Prints MB/s of chunk payload and the ratio.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/command_handler.h"
#include "platform/linux/linux_platform.h"

namespace {

constexpr std::size_t kChunk = 32 * 1024;

std::string byte_array(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
  auto handle = lorvex::make_linux_app_handle(lorvex::kAppIdentifier);

  std::vector<std::uint8_t> key(32), chunk(kChunk);
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
  const std::string key_json = byte_array(key);
  // The page's call, as the bridge hands it over.
  const std::string encrypt_args = R"({"key":)" + key_json + R"(,"chunk":)" + byte_array(chunk) + R"(,"chunkIndex":7})";

  auto sealed = lorvex::handle_command(*handle, "encrypt_file_chunk", encrypt_args);
  if (!sealed) {
    std::fprintf(stderr, "encrypt failed: %s\n", sealed.error().c_str());
    return 1;
  }
  const std::string decrypt_args = R"({"key":)" + key_json + R"(,"encryptedChunk":)" + *sealed + "}";
  auto opened = lorvex::handle_command(*handle, "decrypt_file_chunk", decrypt_args);
  if (!opened || *opened != byte_array(chunk)) {
    std::fprintf(stderr, "decrypt did not give the chunk back\n");
    return 1;
  }

  std::size_t sink = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += lorvex::handle_command(*handle, "encrypt_file_chunk", encrypt_args)->size();
  const double enc_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) sink += lorvex::handle_command(*handle, "decrypt_file_chunk", decrypt_args)->size();
  const double dec_s = seconds_since(start);

  // Raw AES-256-GCM, one context per chunk as the commands use it.
  std::vector<std::uint8_t> out(kChunk + 16), nonce(12);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    RAND_bytes(nonce.data(), 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, chunk.data(), static_cast<int>(kChunk));
    EVP_EncryptFinal_ex(ctx, out.data() + kChunk, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kChunk);
    EVP_CIPHER_CTX_free(ctx);
    sink += out[0];
  }
  const double raw_s = seconds_since(start);

  const std::size_t payload = kChunk * static_cast<std::size_t>(rounds);
  const double enc = mb_per_s(payload, enc_s), dec = mb_per_s(payload, dec_s), raw = mb_per_s(payload, raw_s);
  std::printf("chunk cipher, %d chunks of %zu bytes (payload MB/s, 1 MB = 10^6 bytes)\n", rounds, kChunk);
  std::printf("  encrypt_file_chunk via handle_command: %8.1f MB/s\n", enc);
  std::printf("  decrypt_file_chunk via handle_command: %8.1f MB/s\n", dec);
  std::printf("  raw AES-256-GCM seal:                  %8.1f MB/s\n", raw);
  std::printf("  ratio raw / handle_command: encrypt %.1fx, decrypt %.1fx\n", raw / enc, raw / dec);
  std::printf("  goal >= 100 MB/s through handle_command: %s\n", enc >= 100 && dec >= 100 ? "met" : "NOT met");
  return sink == 0 ? 2 : 0;
}
