// Chunk cipher throughput: encrypt_file_chunk and decrypt_file_chunk of 32 KiB
// chunks through the typed entry (the page's path: byte vectors in and out,
// also with the call frame read and the reply frame made), through the JSON
// entry (JSON text in and out), against raw AES-256-GCM on the same chunks.
// Prints MB/s of chunk payload and the ratios.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/call_frame.h"
#include "lib/command_handler.h"
#include "platform/linux/linux_platform.h"

namespace {

// Every measured call carries one 32 KiB chunk. The rates divide kChunk times the round count by
// the elapsed time, so the default 400 rounds carry 13,107,200 payload bytes.
constexpr std::size_t kChunk = 32 * 1024;

// Writes bytes as the JSON array text that the JSON entry takes and returns, with no spaces: {1,
// 200} gives "[1,200]". The decrypt check compares the reply against this exact text.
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

// 1 MB is 10^6 bytes. For example, 13,107,200 bytes in 0.01 s gives 1310.72 MB/s.
double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  // Takes the round count from the first argument, or 400 when there is none. A text that atoi
  // reads as 0 runs no timed round, leaves sink at zero, and main then returns 2.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
  auto handle = lorvex::make_linux_app_handle(lorvex::kAppIdentifier);

  // Fresh random key and chunk on each run. The key's JSON text is built once and shared by both
  // argument texts.
  std::vector<std::uint8_t> key(32), chunk(kChunk);
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
  const std::string key_json = byte_array(key);
  // The page's call, as the bridge hands it over.
  const std::string encrypt_args = R"({"key":)" + key_json + R"(,"chunk":)" + byte_array(chunk) + R"(,"chunkIndex":7})";

  // One untimed JSON round trip comes first, so the timings are taken only when encrypt then
  // decrypt gives the original chunk back.
  auto sealed = lorvex::handle_command(*handle, "encrypt_file_chunk", encrypt_args);
  if (!sealed) {
    std::fprintf(stderr, "encrypt failed: %s\n", sealed.error().c_str());
    return 1;
  }
  // The encrypt reply is already JSON array text, so it goes in unchanged as the encryptedChunk
  // value.
  const std::string decrypt_args = R"({"key":)" + key_json + R"(,"encryptedChunk":)" + *sealed + "}";
  auto opened = lorvex::handle_command(*handle, "decrypt_file_chunk", decrypt_args);
  if (!opened || *opened != byte_array(chunk)) {
    std::fprintf(stderr, "decrypt did not give the chunk back\n");
    return 1;
  }

  // Every timed result adds its size here, so the work is observably used; main returns 2 when
  // nothing was added.
  std::size_t sink = 0;
  // Typed entry: the arguments as the call frame reader hands them over (bytes copied in).
  auto typed_encrypt = [&](std::uint32_t index) {
    lorvex::CommandArguments args;
    args.set("key", lorvex::ArgumentValue::of_bytes(key));
    args.set("chunk", lorvex::ArgumentValue::of_bytes(chunk));
    args.set("chunkIndex", lorvex::ArgumentValue::of_unsigned(index));
    return lorvex::run_command(*handle, "encrypt_file_chunk", std::move(args));
  };
  // This one sealed chunk, with index 7, is the input to every typed decrypt round.
  auto sealed_bytes = typed_encrypt(7);
  if (!sealed_bytes) return 1;
  const std::vector<std::uint8_t> sealed_chunk = sealed_bytes->bytes;
  auto start = std::chrono::steady_clock::now();
  // Each round seals the chunk under a different chunkIndex.
  for (int i = 0; i < rounds; ++i) sink += typed_encrypt(static_cast<std::uint32_t>(i))->bytes.size();
  const double typed_enc_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    lorvex::CommandArguments args;
    args.set("key", lorvex::ArgumentValue::of_bytes(key));
    args.set("encryptedChunk", lorvex::ArgumentValue::of_bytes(sealed_chunk));
    sink += lorvex::run_command(*handle, "decrypt_file_chunk", std::move(args))->bytes.size();
  }
  const double typed_dec_s = seconds_since(start);
  // After timing, one more typed decrypt is compared byte for byte with the original chunk.
  if (lorvex::run_command(*handle, "decrypt_file_chunk", [&] {
        lorvex::CommandArguments args;
        args.set("key", lorvex::ArgumentValue::of_bytes(key));
        args.set("encryptedChunk", lorvex::ArgumentValue::of_bytes(sealed_chunk));
        return args;
      }())->bytes != chunk) {
    std::fprintf(stderr, "typed decrypt did not give the chunk back\n");
    return 1;
  }
  // The same through the page's call frame: read the frame, run, make the reply frame.
  const std::string frame = lorvex::CallFrameWriter(1, "encrypt_file_chunk").bytes("key", key).bytes("chunk", chunk).integer("chunkIndex", 7).frame();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::optional<std::uint32_t> id;
    auto call = lorvex::decode_call(frame, id);
    sink += lorvex::encode_reply(*id, lorvex::run_command(*handle, call->name, std::move(call->args))).size();
  }
  const double frame_enc_s = seconds_since(start);
  // The call frame read alone: the host's share of every chunk call that is not the cipher.
  const int reads = rounds * 10;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < reads; ++i) {
    std::optional<std::uint32_t> id;
    auto call = lorvex::decode_call(frame, id);
    sink += call->args.find("chunk")->bytes.size();
  }
  const double frame_read_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  // The JSON entry parses the same argument text on every round.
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

  // Only plaintext chunk bytes count toward every rate. Tags and the JSON or frame text around
  // them are left out.
  const std::size_t payload = kChunk * static_cast<std::size_t>(rounds);
  const double enc = mb_per_s(payload, enc_s), dec = mb_per_s(payload, dec_s), raw = mb_per_s(payload, raw_s);
  const double tenc = mb_per_s(payload, typed_enc_s), tdec = mb_per_s(payload, typed_dec_s);
  const double fenc = mb_per_s(payload, frame_enc_s);
  std::printf("chunk cipher, %d chunks of %zu bytes (payload MB/s, 1 MB = 10^6 bytes)\n", rounds, kChunk);
  std::printf("  encrypt_file_chunk, typed entry:        %8.1f MB/s\n", tenc);
  std::printf("  decrypt_file_chunk, typed entry:        %8.1f MB/s\n", tdec);
  std::printf("  encrypt_file_chunk, call frame + reply: %8.1f MB/s\n", fenc);
  // Microseconds per frame are frame_read_s / reads * 1e6.
  std::printf("  call frame read alone (32 KiB chunk):   %8.1f MB/s, %.2f us a frame\n",
              mb_per_s(kChunk * static_cast<std::size_t>(reads), frame_read_s), frame_read_s / reads * 1e6);
  std::printf("  encrypt_file_chunk, JSON entry:         %8.1f MB/s\n", enc);
  std::printf("  decrypt_file_chunk, JSON entry:         %8.1f MB/s\n", dec);
  std::printf("  raw AES-256-GCM seal:                   %8.1f MB/s\n", raw);
  // A typed / raw ratio below 1 is the share of raw cipher speed that the typed path keeps.
  std::printf("  ratio typed / raw: encrypt %.2f, decrypt %.2f; typed / JSON: encrypt %.1fx\n", tenc / raw, tdec / raw,
              tenc / enc);
  // The goal is met only when both typed encrypt and typed decrypt reach 1000 MB/s.
  std::printf("  goal >= 1000 MB/s through the typed entry: %s\n", tenc >= 1000 && tdec >= 1000 ? "met" : "NOT met");
  return sink == 0 ? 2 : 0;
}
