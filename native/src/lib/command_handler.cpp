// Dispatch, argument extraction and result encoding for the five commands.
// Arguments are read in one pass over the JSON text (json_arguments.h): only
// the listed keys are kept, and byte arrays go straight into byte vectors.
#include "lib/command_handler.h"

#include <array>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lib/commands.h"
#include "lib/error_texts.h"
#include "lib/json_arguments.h"
#include "lib/utf8.h"

namespace lorvex {
namespace {

using json = nlohmann::json;

enum class Kind { kText, kBytes, kBool, kU32, kOptionalText };

struct ArgSpec {
  std::string_view key;
  Kind kind;
};

enum class Command { kSave, kLoad, kEncrypt, kDecrypt, kWrite };

struct CommandSpec {
  std::string_view name;
  Command command;
  std::array<ArgSpec, 5> args;
  std::size_t arg_count;
};

// `handle` is never read from the arguments: it comes from the calling window.
constexpr std::array<CommandSpec, 5> kCommands = {{
    {"save_secure_data", Command::kSave, {{{"filename", Kind::kText}, {"data", Kind::kText}}}, 2},
    {"load_secure_data", Command::kLoad, {{{"filename", Kind::kText}}}, 1},
    {"encrypt_file_chunk",
     Command::kEncrypt,
     {{{"key", Kind::kBytes}, {"chunk", Kind::kBytes}, {"chunkIndex", Kind::kU32}}},
     3},
    {"decrypt_file_chunk", Command::kDecrypt, {{{"key", Kind::kBytes}, {"encryptedChunk", Kind::kBytes}}}, 2},
    {"write_received_chunk",
     Command::kWrite,
     {{{"filename", Kind::kText},
       {"chunk", Kind::kBytes},
       {"isFirst", Kind::kBool},
       {"transferId", Kind::kOptionalText}}},
     4},
}};

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

using Seen = JsonMember::Seen;

// The listed members of the call's argument object.
struct Arguments {
  Arguments(const CommandSpec& spec, std::string_view text) : text_(text) {
    std::array<std::string_view, 5> keys{};
    for (std::size_t i = 0; i < spec.arg_count; ++i) keys[i] = spec.args[i].key;
    shape = read_json_arguments(text_, std::span(keys).first(spec.arg_count), std::span(members).first(spec.arg_count));
  }
  JsonMember& slot(std::size_t i) { return members[i]; }
  bool is_object() const { return shape.is_object; }

  std::string_view text_;
  std::array<JsonMember, 5> members{};
  JsonArguments shape;
};

std::string refusal(const CommandSpec& spec, std::string_view key, std::string_view reason) {
  std::string text = "Refused call of ";
  text.append(spec.name).append(": argument `").append(key).append("` ").append(reason);
  return text;
}

std::string_view kind_reason(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return "must be a string";
    case Kind::kBytes:
      return "must be an array of integers from 0 to 255";
    case Kind::kBool:
      return "must be true or false";
    case Kind::kU32:
      return "must be an integer from 0 to 4294967295";
  }
  return "has the wrong type";
}

bool fits(const JsonMember& slot, Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kOptionalText:
      return slot.seen == Seen::kText;
    case Kind::kBytes:
      return slot.seen == Seen::kByteArray;
    case Kind::kBool:
      return slot.seen == Seen::kBool;
    case Kind::kU32:
      return slot.seen == Seen::kUnsigned && slot.number <= 0xFFFFFFFFu;
  }
  return false;
}

std::string encode_text(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// "0," to "255,", four characters each (padded), with their lengths.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  constexpr ByteTexts() : text{}, length{} {
    for (unsigned v = 0; v < 256; ++v) {
      char digits[3];
      unsigned n = 0;
      if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
      digits[n++] = static_cast<char>('0' + v % 10);
      for (unsigned i = 0; i < n; ++i) text[v][i] = digits[i];
      text[v][n] = ',';
      length[v] = static_cast<std::uint8_t>(n + 1);
    }
  }
};
constexpr ByteTexts kByteTexts;

std::string encode_bytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return "[]";
  // Room for the widest form plus four bytes of slack for the fixed-size copies.
  std::string out(bytes.size() * 4 + 6, '\0');
  char* p = out.data();
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    std::memcpy(p, kByteTexts.text[b], 4);
    p += kByteTexts.length[b];
  }
  p[-1] = ']';  // replaces the last comma
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

Result<std::string> declined(std::string_view name) {
  return fail("Unknown command: " + utf8_lossy(name));
}

Result<std::string> run(CommandSet& commands, AppHandle& handle, const CommandSpec& spec, Arguments& args) {
  auto text = [&](std::size_t i) { return std::move(args.slot(i).text); };
  auto bytes = [&](std::size_t i) { return std::move(args.slot(i).bytes); };
  switch (spec.command) {
    case Command::kSave: {
      auto saved = commands.save_secure_data(handle, text(0), text(1));
      if (!saved) return fail(std::move(saved.error()));
      return std::string("null");
    }
    case Command::kLoad: {
      auto loaded = commands.load_secure_data(handle, text(0));
      if (!loaded) return fail(std::move(loaded.error()));
      return encode_text(*loaded);
    }
    case Command::kEncrypt: {
      auto sealed = commands.encrypt_file_chunk(handle, bytes(0), bytes(1), static_cast<std::uint32_t>(args.slot(2).number));
      if (!sealed) return fail(std::move(sealed.error()));
      return encode_bytes(*sealed);
    }
    case Command::kDecrypt: {
      auto opened = commands.decrypt_file_chunk(handle, bytes(0), bytes(1));
      if (!opened) return fail(std::move(opened.error()));
      return encode_bytes(*opened);
    }
    case Command::kWrite: {
      std::string transfer_id = args.slot(3).seen == Seen::kText ? text(3) : std::string();
      auto written = commands.write_received_chunk(handle, text(0), bytes(1), args.slot(2).boolean, std::move(transfer_id));
      if (!written) return fail(std::move(written.error()));
      return encode_text(*written);
    }
  }
  return fail("Unknown command");
}

class NativeCommands final : public CommandSet {
 public:
  Result<void> save_secure_data(AppHandle& handle, std::string filename, std::string data) override {
    return lorvex::save_secure_data(handle, filename, data);
  }
  Result<std::string> load_secure_data(AppHandle& handle, std::string filename) override {
    return lorvex::load_secure_data(handle, filename);
  }
  Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                       std::vector<std::uint8_t> chunk,
                                                       std::uint32_t chunk_index) override {
    return lorvex::encrypt_file_chunk(handle, key, chunk, chunk_index);
  }
  Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                       std::vector<std::uint8_t> encrypted_chunk) override {
    return lorvex::decrypt_file_chunk(handle, key, std::move(encrypted_chunk));
  }
  Result<std::string> write_received_chunk(AppHandle& handle, std::string filename, std::vector<std::uint8_t> chunk,
                                           bool is_first, std::string transfer_id) override {
    return lorvex::write_received_chunk(handle, filename, chunk, is_first, transfer_id);
  }
};

}  // namespace

bool is_native_command(std::string_view name) { return find_command(name) != nullptr; }

std::string json_string(std::string_view text) { return encode_text(std::string(text)); }

CommandSet& native_commands() {
  static NativeCommands commands;
  return commands;
}

Result<std::string> handle_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                   std::string_view args_json) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);

  // Memory running out (a huge data file's reply) fails the call; it must not
  // unwind into the host's event loop and end the program.
  try {
    Arguments args(*spec, args_json);
    if (!args.shape.valid) return fail(refusal(*spec, spec->args[0].key, "is missing: the arguments are not valid JSON"));
    for (std::size_t i = 0; i < spec->arg_count; ++i) {
      const ArgSpec& arg = spec->args[i];
      const JsonMember& slot = args.slot(i);
      if (slot.seen == Seen::kAbsent) {
        if (arg.kind == Kind::kOptionalText) continue;
        return fail(refusal(*spec, arg.key, args.is_object() ? "is missing" : "is missing: the arguments are not an object"));
      }
      if (!fits(slot, arg.kind)) return fail(refusal(*spec, arg.key, kind_reason(arg.kind)));
    }
    return run(commands, handle, *spec, args);
  } catch (const std::bad_alloc&) {
    return fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return fail(texts::kOutOfMemory);
  }
}

Result<std::string> handle_command(CommandSet&, AppHandle&, std::string_view name, RawBytesArgs) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return declined(name);
  return fail(refusal(*spec, spec->args[0].key, "is missing: the call passed raw bytes instead of named arguments"));
}

Result<std::string> handle_command(AppHandle& handle, std::string_view name, std::string_view args_json) {
  return handle_command(native_commands(), handle, name, args_json);
}

Result<std::string> handle_command(AppHandle& handle, std::string_view name, RawBytesArgs raw) {
  return handle_command(native_commands(), handle, name, raw);
}

}  // namespace lorvex
