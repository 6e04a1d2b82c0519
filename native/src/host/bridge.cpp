#include "host/bridge.h"

#include <QUrl>
#include <QWebEnginePage>
#include <array>
#include <nlohmann/json.hpp>

namespace lorvex::host {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The handler's byte-array text: "[" digits separated by "," "]", nothing else.
std::optional<std::vector<std::uint8_t>> parse_byte_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 3);
  unsigned value = 0;
  bool digits = false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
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

}  // namespace

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = bytes[i] << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = value(text[i + k])) < 0) return std::nullopt;
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 255));
  }
  return out;
}

Result<std::string> expand_byte_members(std::string_view args_json, std::string_view bytes_json) {
  if (bytes_json.empty()) return std::string(args_json);
  const auto members = nlohmann::json::parse(bytes_json, nullptr, false);
  if (!members.is_object() || args_json.size() < 2 || args_json.front() != '{' || args_json.back() != '}')
    return fail("malformed byte arguments");
  static const auto kNumbers = [] {
    std::array<std::string, 256> numbers;
    for (int i = 0; i < 256; ++i) numbers[static_cast<std::size_t>(i)] = std::to_string(i);
    return numbers;
  }();
  std::string out = "{";
  for (const auto& [key, value] : members.items()) {
    if (!value.is_string()) return fail("malformed byte arguments");
    const auto bytes = base64_decode(value.get_ref<const std::string&>());
    if (!bytes) return fail("malformed byte arguments");
    if (out.size() > 1) out += ',';
    out += nlohmann::json(key).dump();
    out += ":[";
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i) out += ',';
      out += kNumbers[(*bytes)[i]];
    }
    out += ']';
  }
  const std::string_view rest = args_json.substr(1, args_json.size() - 2);
  if (!rest.empty() && out.size() > 1) out += ',';
  out += rest;
  out += '}';
  return out;
}

std::string bridge_reply(const Result<std::string>& result) {
  if (result && !result->empty() && result->front() == '[') {
    if (auto bytes = parse_byte_array(*result)) return "{\"ok\":true,\"bytes\":\"" + base64_encode(*bytes) + "\"}";
  }
  if (result) return "{\"ok\":true,\"value\":" + *result + "}";
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

std::string origin_of(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return {};
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin.toStdString();
}

std::optional<std::string> Bridge::refusal(const QString& token, const std::string& name) const {
  if (token != token_) return std::string(kBadToken);
  const std::string origin = origin_of(page_->url());
  if (origin != grant_->origin) return std::string(kRefusedOrigin);
  if (!grant_->admits(window_label_.toStdString(), origin, true, name))
    return "command " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           " is not available";
  return std::nullopt;
}

QString Bridge::invoke(const QString& token, const QString& name, const QString& argsJson, const QString& bytesJson,
                       bool rawBytes) {
  const std::string command = name.toStdString();
  Result<std::string> result = fail("");
  if (auto refused = refusal(token, command)) {
    result = fail(*refused);
  } else if (rawBytes) {
    result = calls_.raw_bytes(command);
  } else {
    auto args = expand_byte_members(argsJson.toStdString(), bytesJson.toStdString());
    result = args ? calls_.json(command, *args) : Result<std::string>(fail(args.error()));
  }
  return QString::fromStdString(bridge_reply(result));
}

void Bridge::openLink(const QString& token, const QString& url) {
  if (token != token_ || origin_of(page_->url()) != grant_->origin) return;
  calls_.open_link(url.toStdString());
}

}  // namespace lorvex::host
