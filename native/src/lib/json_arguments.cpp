#include "lib/json_arguments.h"

#include <cmath>
#include <cstdlib>

namespace lorvex {
namespace {

using Seen = JsonMember::Seen;

class Reader {
 public:
  Reader(std::string_view text, std::span<const std::string_view> keys, std::span<JsonMember> members)
      : s_(text), keys_(keys), members_(members) {}

  JsonArguments run() {
    JsonArguments result;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip_space();
    if (peek() == '{') result.is_object = true;
    result.valid = value_tree() && (skip_space(), pos_ == s_.size());
    return result;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= s_.size(); }
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The whole document, with an explicit stack of open containers.
  bool value_tree() {
    std::vector<char> open;  // '{' or '['
    std::size_t member = kNone;  // listed member whose value comes next (depth 1 only)
    for (;;) {
      skip_space();
      // One value.
      const bool top_member = open.size() == 1 && open[0] == '{' && member != kNone;
      JsonMember* target = top_member ? &members_[member] : nullptr;
      member = kNone;
      char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        if (target && c == '[') {
          if (!byte_array(*target)) return false;  // read whole, or handed back as kOther
        } else {
          if (target) target->seen = Seen::kOther;
          open.push_back(c);
          skip_space();
          if (peek() == (c == '{' ? '}' : ']')) {
            ++pos_;
            open.pop_back();
          } else if (c == '{') {
            if (!key(open, member)) return false;
            continue;
          } else {
            continue;
          }
        }
      } else if (!scalar(target)) {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        char next = peek();
        if (next == ',') {
          ++pos_;
          if (open.back() == '{') {
            skip_space();
            if (!key(open, member)) return false;
          }
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        ++pos_;
        open.pop_back();
      }
    }
  }

  // A member name and its colon; notes whether it is one of ours.
  bool key(const std::vector<char>& open, std::size_t& member) {
    if (peek() != '"') return false;
    std::string name;
    if (!string(name)) return false;
    skip_space();
    if (peek() != ':') return false;
    ++pos_;
    member = kNone;
    if (open.size() == 1) {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == name) member = i;
      }
    }
    return true;
  }

  bool scalar(JsonMember* target) {
    char c = peek();
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      if (target) {
        target->seen = Seen::kText;
        target->text = std::move(text);
      }
      return true;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (s_.substr(pos_, word.size()) != word) return false;
      pos_ += word.size();
      if (target) {
        target->seen = c == 'n' ? Seen::kOther : Seen::kBool;
        target->boolean = c == 't';
      }
      return true;
    }
    std::uint64_t value = 0;
    bool plain = false;
    if (!number(value, plain)) return false;
    if (target) {
      target->seen = plain ? Seen::kUnsigned : Seen::kOther;
      target->number = value;
    }
    return true;
  }

  // A number; `plain` when written with digits alone and within 64 bits.
  bool number(std::uint64_t& value, bool& plain) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end() || peek() < '0' || peek() > '9') return false;
    bool fits = true;
    value = 0;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        unsigned digit = static_cast<unsigned>(peek() - '0');
        if (value > (UINT64_MAX - digit) / 10) fits = false;
        value = value * 10 + digit;
        ++pos_;
      }
    }
    bool fraction = false;
    if (peek() == '.') {
      fraction = true;
      ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return false;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      fraction = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return false;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    }
    plain = !negative && !fraction && fits;
    if (!plain) {
      // Like common JSON readers, refuse a number too large for a double.
      const std::string token(s_.substr(start, pos_ - start));
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return false;
    }
    return true;
  }

  // The value of a listed member that opens with '[' (already consumed): bytes
  // while every element is a plain number <= 255; otherwise the rest of the
  // array is read as ordinary values and the member becomes kOther.
  bool byte_array(JsonMember& target) {
    target.seen = Seen::kByteArray;
    target.bytes.clear();
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    const char* const begin = s_.data();
    const char* const end = begin + s_.size();
    const char* p = begin + pos_;
    auto digit = [&](const char* at) { return at < end && *at >= '0' && *at <= '9'; };
    for (;;) {
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      // An element: 0, or 1 to 3 digits without a leading zero, worth <= 255,
      // and not the start of a longer number.
      const char* q = p;
      unsigned v = 0;
      bool ok = digit(q);
      if (ok) {
        v = static_cast<unsigned>(*q++ - '0');
        if (v != 0 && digit(q)) {
          v = v * 10 + static_cast<unsigned>(*q++ - '0');
          if (digit(q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
        }
        ok = v <= 255 && !digit(q) && !(q < end && (*q == '.' || *q == 'e' || *q == 'E'));
      }
      if (!ok) {
        // Not a byte: the member is no byte array; read the rest as plain JSON.
        target.seen = Seen::kOther;
        target.bytes = {};
        --p;
        while (*p != '[' && *p != ',') --p;
        pos_ = static_cast<std::size_t>(p - begin);
        return rest_of_array();
      }
      target.bytes.push_back(static_cast<std::uint8_t>(v));
      p = q;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        pos_ = static_cast<std::size_t>(p + 1 - begin);
        return true;
      }
      return false;
    }
  }

  // From the '[' or ',' before an element, read the array's remaining elements.
  bool rest_of_array() {
    ++pos_;
    for (;;) {
      skip_space();
      if (!one_value()) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // One complete value of any kind, nothing kept.
  bool one_value() {
    char c = peek();
    if (c != '{' && c != '[') return scalar(nullptr);
    const std::size_t start = pos_;
    // Read the container as a document of its own to find where it ends.
    Reader sub(s_.substr(start), {}, {});
    if (!sub.value_tree()) return false;
    pos_ = start + sub.pos_;
    return true;
  }

  bool hex4(unsigned& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of a well-formed UTF-8 sequence at pos_, 0 when it is not one.
  std::size_t utf8_sequence() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[pos_ + k]); };
    unsigned char b0 = b(0);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    if (s_.size() - pos_ < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
    }
    return n;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      // Copy a run of ordinary ASCII at once.
      std::size_t run = pos_;
      while (run < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (at_end()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8_sequence();
        if (n == 0) return false;
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      // An escape.
      ++pos_;
      if (at_end()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (s_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  std::span<const std::string_view> keys_;
  std::span<JsonMember> members_;
  std::size_t pos_ = 0;
};

}  // namespace

JsonArguments read_json_arguments(std::string_view text, std::span<const std::string_view> keys,
                                  std::span<JsonMember> members) {
  return Reader(text, keys, members).run();
}

}  // namespace lorvex
