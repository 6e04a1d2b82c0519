/*
 * Builds a script's hash string. It first turns line ends into LF, then hashes the text with
 * sha256 from the platform crypto layer, and then writes the digest in standard padded base64.
 */
#include "lib/page_table_hash.h"

#include "lib/platform/crypto.h"

namespace lorvex {

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The missing bytes of a final short group count as zero and their output places become "=":
    // the single byte "M" gives "TQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace

std::string page_script_hash(std::string_view script) {
  std::string normal;
  normal.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\r') {
      normal += '\n';
      // A CR LF pair becomes one LF, so "a\r\nb\rc" hashes as "a\nb\nc".
      if (i + 1 < script.size() && script[i + 1] == '\n') ++i;
    } else {
      normal += script[i];
    }
  }
  const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(normal.data()), normal.size()));
  return "'sha256-" + base64(digest) + "'";
}

}  // namespace lorvex
