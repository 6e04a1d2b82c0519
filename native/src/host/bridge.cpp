/*
 * Carries page calls between the web channel and the command handler. invoke checks the token,
 * then the page origin, then the grant. A raw-byte call is passed on as is. Otherwise the argument
 * JSON is rebuilt by unpacking the packed byte members into JSON arrays, and the call goes to the
 * JSON entry. bridge_reply turns a result that is strict byte-array text back into bytes and packs
 * them 15 bits to a character, so the page receives about a seventh of the characters. openLink
 * applies the same token and origin checks. Memory failures while building a reply become an error
 * reply for that call.
 */
#include "host/bridge.h"

#include <new>
#include <stdexcept>

#include <QUrl>
#include <QWebEnginePage>
#include <nlohmann/json.hpp>

#include "lib/error_texts.h"

namespace lorvex::host {

namespace {

// Characters start at U+0800 and each carries 15 bits, so they stay in U+0800..U+87FF.
constexpr char16_t kPackBase = 0x0800;
constexpr unsigned kPackBits = 15;

// The handler's byte-array text: "[" digits separated by "," "]", nothing else.
std::optional<std::vector<std::uint8_t>> parse_byte_array(std::string_view text) {
  // Needs "[" first and "]" last. "[]" gives an empty vector. Spaces, empty elements such as
  // "[,1]" and a trailing comma such as "[1,]" are refused.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 3);
  unsigned value = 0;
  bool digits = false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps value small. "256" is refused at its third digit. Leading
      // zeros pass, so "007" reads as 7.
      if (value > 255) return std::nullopt;
      digits = true;
    } else if (c == ',' && digits) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits) out.push_back(static_cast<std::uint8_t>(value));
  else if (text.size() > 2) return std::nullopt;
  return out;
}

// Appends "0,1,255" for the bytes: written in place, as this runs for every
// 32 KiB chunk on the window's thread.
void append_byte_values(std::string& out, const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return;
  // Sizes the text exactly, then fills it through one pointer after a single resize. For {5, 42,
  // 200}: 2 commas plus 1+2+3 digits is 8 characters, giving "5,42,200".
  std::size_t size = bytes.size() - 1;  // the commas
  for (const std::uint8_t b : bytes) size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  bool first = true;
  for (const std::uint8_t b : bytes) {
    if (!first) *p++ = ',';
    first = false;
    if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
    *p++ = static_cast<char>('0' + b % 10);
  }
}

// A member name is letters, digits and "_", with no digit first, the same rule as the script's
// MEMBER_NAME.
bool member_name_char(char16_t c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

}  // namespace

// ceil(size*8/15). 32768 bytes is 262144 bits, which gives 17477 characters. 0 bytes gives 0.
std::size_t packed_length(std::size_t size) { return (size * 8 + kPackBits - 1) / kPackBits; }

std::u16string pack_bytes(std::span<const std::uint8_t> bytes) {
  std::u16string out(packed_length(bytes.size()), u'\0');
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t j = 0;
  for (const std::uint8_t b : bytes) {
    // Only the leftover bits, fewer than 15, are kept before shifting in 8 more, so acc never
    // passes 23 bits. Bytes 0xAB,0xCD give acc 0xABCD with 16 bits. The top 15 bits, 0x55E6, go
    // out as U+5DE6, and 1 bit is left over.
    acc = ((acc & ((1u << bits) - 1)) << 8) | b;
    bits += 8;
    if (bits >= kPackBits) {
      bits -= kPackBits;
      out[j++] = static_cast<char16_t>(kPackBase + ((acc >> bits) & 0x7fff));
    }
  }
  // The leftover bits go to the top of one last character with zero low bits. In the 0xAB,0xCD
  // example the leftover 1 becomes 0x4000, which is U+4800.
  if (bits > 0) out[j] = static_cast<char16_t>(kPackBase + ((acc << (kPackBits - bits)) & 0x7fff));
  return out;
}

std::optional<std::vector<std::uint8_t>> unpack_bytes(std::u16string_view text, std::size_t size) {
  // The text length must equal packed_length(size) exactly. Any other length is refused.
  if (text.size() != packed_length(size)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  std::size_t j = 0;
  for (const char16_t c : text) {
    // A character below the base wraps v to a huge value, so both tests refuse anything outside
    // U+0800..U+87FF.
    const unsigned v = static_cast<unsigned>(c) - kPackBase;
    if (c < kPackBase || v > 0x7fff) return std::nullopt;
    acc = ((acc & ((1u << bits) - 1)) << kPackBits) | v;
    bits += kPackBits;
    // Stops at size, so the last character's spare bits stay in acc for the zero check.
    while (bits >= 8 && j < size) {
      bits -= 8;
      out[j++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // The last character's spare bits are zero in what the bridge script sends.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> expand_byte_members(std::string_view args_json, std::u16string_view packed) {
  // With no packed members, the argument text is passed on untouched.
  if (packed.empty()) return std::string(args_json);
  if (args_json.size() < 2 || args_json.front() != '{' || args_json.back() != '}')
    return fail("malformed byte arguments");
  // The rebuilt object lists the expanded byte members first, then the remaining original members.
  std::string out = "{";
  std::size_t pos = 0;
  // Records of name ":" byte count ":" packed bytes ";".
  while (pos < packed.size()) {
    const std::size_t name_start = pos;
    while (pos < packed.size() && member_name_char(packed[pos], pos == name_start)) ++pos;
    if (pos == name_start || pos >= packed.size() || packed[pos] != ':') return fail("malformed byte arguments");
    const std::u16string_view name = packed.substr(name_start, pos - name_start);
    ++pos;
    std::size_t size = 0;
    const std::size_t count_start = pos;
    // At most 10 count digits are read. An eleventh digit is then where ":" is expected, so the
    // record is refused.
    while (pos < packed.size() && packed[pos] >= '0' && packed[pos] <= '9' && pos - count_start < 10)
      size = size * 10 + static_cast<std::size_t>(packed[pos++] - '0');
    if (pos == count_start || pos >= packed.size() || packed[pos] != ':') return fail("malformed byte arguments");
    ++pos;
    const std::size_t length = packed_length(size);
    // The record must hold length characters followed by ";". pos is at most packed.size() here,
    // so the subtraction cannot wrap.
    if (packed.size() - pos < length + 1 || packed[pos + length] != ';') return fail("malformed byte arguments");
    const auto bytes = unpack_bytes(packed.substr(pos, length), size);
    if (!bytes) return fail("malformed byte arguments");
    pos += length + 1;
    if (out.size() > 1) out += ',';
    out += '"';
    // member_name_char admits only ASCII, so narrowing each character keeps the name intact.
    for (const char16_t c : name) out += static_cast<char>(c);
    out += "\":[";
    append_byte_values(out, *bytes);
    out += ']';
  }
  // A comma joins the two parts only when both are non-empty. Packed "key:2:" + U+5DE6 U+4800 +
  // ";" with args {"chunkIndex":7} gives {"key":[171,205],"chunkIndex":7}.
  const std::string_view rest = args_json.substr(1, args_json.size() - 2);
  if (!rest.empty() && out.size() > 1) out += ',';
  out += rest;
  out += '}';
  return out;
}

QString bridge_reply(const Result<std::string>& result) {
  // Only results that parse as strict byte arrays are packed. "[1, 2]" or "[300]" go out unchanged
  // as value.
  if (result && !result->empty() && result->front() == '[') {
    if (auto bytes = parse_byte_array(*result)) {
      const std::u16string packed = pack_bytes(*bytes);
      // n tells the script how many bytes to take from the packed text.
      QString reply = QStringLiteral("{\"ok\":true,\"n\":%1,\"bytes\":\"").arg(bytes->size());
      reply.append(QStringView(packed.data(), static_cast<qsizetype>(packed.size())));
      reply.append(QStringLiteral("\"}"));
      return reply;
    }
  }
  // A successful result is inserted as raw JSON. An error text is JSON-encoded, with invalid UTF-8
  // replaced.
  if (result) return QString::fromStdString("{\"ok\":true,\"value\":" + *result + "}");
  return QString::fromStdString("{\"ok\":false,\"error\":" +
         nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}");
}

std::string origin_of(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return {};
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin.toStdString();
}

// Checks run in order: token, then origin, then grant. The first failure's text is returned.
std::optional<std::string> Bridge::refusal(const QString& token, const std::string& name) const {
  if (token != token_) return std::string(kBadToken);
  const std::string origin = origin_of(page_->url());
  if (origin != grant_->origin) return std::string(kRefusedOrigin);
  if (!grant_->admits(window_label_.toStdString(), origin, true, name))
    return "command " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           " is not available";
  return std::nullopt;
}

QString Bridge::invoke(const QString& token, const QString& name, const QString& argsJson,
                       const QString& packedBytes, bool rawBytes) {
  // An exception would leave through the web channel into the event loop and end the program; a
  // reply too large for memory fails this call alone.
  try {
    const std::string command = name.toStdString();
    // Placeholder only; each branch below replaces it.
    Result<std::string> result = fail("");
    if (auto refused = refusal(token, command)) {
      result = fail(*refused);
    } else if (rawBytes) {
      // A raw-byte call ignores argsJson and packedBytes.
      result = calls_.raw_bytes(command);
    } else {
      // Views the QString's UTF-16 units in place for unpacking.
      const std::u16string_view packed(reinterpret_cast<const char16_t*>(packedBytes.utf16()),
                                       static_cast<std::size_t>(packedBytes.size()));
      auto args = expand_byte_members(argsJson.toStdString(), packed);
      result = args ? calls_.json(command, *args) : Result<std::string>(fail(args.error()));
    }
    return bridge_reply(result);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return bridge_reply(fail(texts::kOutOfMemory));
}

void Bridge::openLink(const QString& token, const QString& url) {
  // On a failed check the link is dropped with no reply.
  if (token != token_ || origin_of(page_->url()) != grant_->origin) return;
  calls_.open_link(url.toStdString());
}

}  // namespace lorvex::host
