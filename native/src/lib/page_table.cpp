/*
 * Lookup and decoding steps by which the shell answers requests for the compiled page files.
 * serve_page turns a request path into a key with percent_decode and tries fixed candidate keys
 * against PageFileTable::find. The first hit that expand_page_file can decode becomes the answer.
 * page_content_type picks the type from the key's ending, and misses become log records under one
 * target.
 */
#include "lib/page_table.h"

#include <brotli/decode.h>

#include "lib/logging.h"

namespace lorvex {

namespace {

constexpr std::string_view kServerTarget = "lorvex::host::pages";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// Linear search; the first entry with the key wins.
const PageFile* PageFileTable::find(std::string_view key) const {
  for (const PageFile& file : files)
    if (file.key == key) return &file;
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> expand_page_file(std::span<const std::uint8_t> brotli) {
  // Null allocator functions select the library's default allocation.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = brotli.size();
  const std::uint8_t* next_in = brotli.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Asking for zero output bytes leaves each decoded piece inside the decoder, and
  // BrotliDecoderTakeOutput hands it over every round. The loop ends on success, on an error, or
  // when more input is needed, which for a truncated stream fails the check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = 0;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
    std::size_t size = 0;
    const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.insert(out.end(), chunk, chunk + size);
  }
  BrotliDecoderDestroyInstance(state);
  // One whole stream and nothing behind it.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The index test requires both hex digits to be present: "a%2Fb" gives "a/b", while a trailing
    // "%2" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // The decoded byte may be any value, NUL and "/" included.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view page_content_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html; charset=utf-8";
  if (ends_with(key, ".css")) return "text/css; charset=utf-8";
  if (ends_with(key, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<ServedPage> serve_page(const PageFileTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Only one slash is dropped: "/docs/" becomes "/docs" and "/docs//" becomes "/docs/".
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string key = percent_decode(raw);
  if (key.empty() || key == "/") key = "/index.html";
  // "docs" becomes "/docs".
  if (key.front() != '/') key.insert(key.begin(), '/');

  // "/about" tries "/about", "/about.html", "/about/index.html" and then "/index.html". A
  // candidate that is found but does not expand falls through to the next one.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (const PageFile* file = table.find(candidate)) {
      if (auto body = expand_page_file(file->brotli)) return ServedPage{candidate, std::move(*body)};
      log_record(LogLevel::Debug, kServerTarget, "page file " + candidate + " does not expand");
    } else {
      log_record(LogLevel::Debug, kServerTarget, "page file " + candidate + " not found");
    }
  }
  log_record(LogLevel::Error, kServerTarget, "no page file for " + std::string(request_path));
  return std::nullopt;
}

}  // namespace lorvex
