#include "lib/json_arguments.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lorvex {
namespace {

using json = nlohmann::json;
using Type = ArgumentValue::Type;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape at `at` (which points at the backslash).
std::optional<unsigned> escape_at(std::string_view s, std::size_t at) {
  if (s.size() - at < 6 || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!is_hex(s[k])) return std::nullopt;
    const char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The text with every "\u" escape of a lone surrogate replaced by "\ufffd";
// nullopt when there is none (the common case: no copy).
std::optional<std::string> mend_lone_surrogates(std::string_view s) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const auto unit = escape_at(s, i);
    if (!unit) {
      ++i;  // any other escape: skip the escaped character
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escape_at(s, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (!out) out.emplace().reserve(s.size());
    out->append(s.substr(copied, i - copied)).append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(s.substr(copied));
  return out;
}

// What the JSON library says is wrong, without the input it quotes.
std::string parse_problem(std::size_t position, const nlohmann::detail::exception& ex) {
  std::string what = ex.what();
  const std::size_t start = what.find("syntax error");
  if (start != std::string::npos) what = what.substr(start);
  const std::size_t quoted = what.find("; last read");
  if (quoted != std::string::npos) what.erase(quoted);
  return what + " at byte " + std::to_string(position);
}

// Events of the JSON reader turned into typed members. Depth 0 is the whole
// text; the listed members sit at depth 1 of an object (or, for a single value,
// the value itself is the member).
class ArgumentEvents final : public nlohmann::json_sax<json> {
 public:
  ArgumentEvents(std::span<const std::string_view> keys, CommandArguments& out, ArgumentValue* single)
      : keys_(keys), out_(out), single_(single) {}

  bool null() override { return scalar(ArgumentValue::of(Type::kNull)); }
  bool boolean(bool b) override { return scalar(ArgumentValue::of_bool(b)); }
  // Negative numbers and "-0".
  bool number_integer(number_integer_t) override { return scalar(ArgumentValue::of(Type::kOtherNumber)); }
  bool number_unsigned(number_unsigned_t v) override {
    if (collecting() && v <= 255) {
      target_->bytes.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return scalar(ArgumentValue::of_unsigned(v));
  }
  bool number_float(number_float_t, const string_t& written) override {
    // Digits alone but beyond 64 bits: an integer still, just too large.
    const bool digits = !written.empty() && written.find_first_not_of("0123456789") == std::string::npos;
    return scalar(digits ? ArgumentValue::of_unsigned(std::numeric_limits<std::uint64_t>::max())
                         : ArgumentValue::of(Type::kOtherNumber));
  }
  bool string(string_t& s) override { return scalar(ArgumentValue::of_text(std::move(s))); }
  bool binary(binary_t&) override { return scalar(ArgumentValue::of(Type::kArray)); }

  bool start_object(std::size_t) override {
    if (collecting()) not_bytes();
    if (depth_ == 0 && !single_) {
      out_.form = CommandArguments::Form::kObject;
      top_object_ = true;
    } else if (member_level()) {
      if (ArgumentValue* t = member_target()) *t = ArgumentValue::of(Type::kObject);
      target_ = nullptr;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    target_ = nullptr;
    if (depth_ == 1 && top_object_) {
      for (const auto& k : keys_) {
        if (k == name) {
          out_.set(k, ArgumentValue::of(Type::kNull));
          target_ = out_.find(k);
        }
      }
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (collecting()) not_bytes();
    if (member_level()) {
      // A listed member's array: its elements become bytes while they are bytes.
      if (ArgumentValue* t = member_target()) {
        *t = ArgumentValue::of_bytes({});
        target_ = t;
        collect_at_ = depth_ + 1;
      }
    } else if (depth_ == 0) {
      out_.form = CommandArguments::Form::kNotObject;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (collect_at_ == depth_) {
      collect_at_ = 0;
      target_ = nullptr;
    }
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    problem_ = parse_problem(position, ex);
    return false;
  }

  const std::string& problem() const { return problem_; }

 private:
  bool member_level() const { return single_ ? depth_ == 0 : depth_ == 1 && top_object_; }
  ArgumentValue* member_target() const { return single_ ? single_ : target_; }
  bool collecting() const { return collect_at_ != 0 && depth_ == collect_at_; }
  void not_bytes() {
    target_->type = Type::kArray;
    target_->bytes = {};
    collect_at_ = 0;
    target_ = nullptr;
  }
  bool scalar(ArgumentValue v) {
    if (collecting()) {
      not_bytes();
    } else if (member_level()) {
      if (ArgumentValue* t = member_target()) *t = std::move(v);
      target_ = nullptr;
    } else if (depth_ == 0) {
      out_.form = CommandArguments::Form::kNotObject;
    }
    return true;
  }

  std::span<const std::string_view> keys_;
  CommandArguments& out_;
  ArgumentValue* single_;
  ArgumentValue* target_ = nullptr;
  std::size_t depth_ = 0;
  std::size_t collect_at_ = 0;  // depth of the byte array's elements, 0 for none
  bool top_object_ = false;
  std::string problem_;
};

// Runs the reader; the problem text when the input is not one JSON value.
std::optional<std::string> parse(std::string_view text, ArgumentEvents& events) {
  // The reader takes a NUL for the end of its input; it is never JSON here.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return "a NUL byte at byte " + std::to_string(nul);
  const std::optional<std::string> mended = mend_lone_surrogates(text);
  const std::string_view input = mended ? std::string_view(*mended) : text;
  if (!json::sax_parse(input.begin(), input.end(), &events)) {
    return events.problem().empty() ? std::string("not one JSON value") : events.problem();
  }
  return std::nullopt;
}

}  // namespace

CommandArguments read_json_arguments(std::string_view text, std::span<const std::string_view> keys) {
  CommandArguments out;
  ArgumentEvents events(keys, out, nullptr);
  if (auto problem = parse(text, events)) {
    CommandArguments invalid;
    invalid.form = CommandArguments::Form::kNotJson;
    invalid.reason = std::move(*problem);
    return invalid;
  }
  return out;
}

ArgumentValue read_json_value(std::string_view text, bool& ok) {
  CommandArguments unused;
  ArgumentValue value;
  ArgumentEvents events({}, unused, &value);
  ok = !parse(text, events);
  return ok ? value : ArgumentValue{};
}

}  // namespace lorvex
