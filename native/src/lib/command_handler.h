#pragma once
// The native end of the command bridge: picks one of the five commands by exact
// name, takes its arguments by key and kind, runs it and gives its result. The
// typed entry takes the arguments as typed values (the page's binary call
// frames); the JSON entry reads a JSON argument object into that form first.
// Both share one table of kinds, checks and refusal texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.h"
#include "lib/command_arguments.h"
#include "lib/result.h"

namespace lorvex {

// True for the five command names (exact bytes). The host declines any other
// name with its own refusal text.
bool is_native_command(std::string_view name);

// The argument keys of a command in the order they are taken; empty for a
// name outside the five.
std::span<const std::string_view> command_keys(std::string_view name);

// The five commands as the handler sees them; tests put a recording fake here.
class CommandSet {
 public:
  virtual ~CommandSet() = default;
  virtual Result<void> save_secure_data(AppHandle& handle, std::string filename, std::string data) = 0;
  virtual Result<std::string> load_secure_data(AppHandle& handle, std::string filename) = 0;
  virtual Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                               std::vector<std::uint8_t> chunk,
                                                               std::uint32_t chunk_index) = 0;
  virtual Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& handle, std::vector<std::uint8_t> key,
                                                               std::vector<std::uint8_t> encrypted_chunk) = 0;
  // transfer_id: the optional `transferId` text argument, empty when absent.
  virtual Result<std::string> write_received_chunk(AppHandle& handle, std::string filename,
                                                   std::vector<std::uint8_t> chunk, bool is_first,
                                                   std::string transfer_id) = 0;
};

// The real commands.
CommandSet& native_commands();

// The typed entry. The error is the command's error text or the refusal text;
// a name outside the five gives a refusal that names the command, and nothing
// runs. Memory running out fails the call with "out of memory".
Result<CommandResult> run_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                  CommandArguments args);
Result<CommandResult> run_command(AppHandle& handle, std::string_view name, CommandArguments args);

// The JSON entry. args_json: the JSON text of the page's argument object. The
// value is the result's JSON text (null, a string, or bytes as an array of
// integers).
Result<std::string> handle_command(CommandSet& commands, AppHandle& handle, std::string_view name,
                                   std::string_view args_json);
Result<std::string> handle_command(AppHandle& handle, std::string_view name, std::string_view args_json);

// A result as its JSON text: null, one JSON string, or an array of integers.
std::string encode_result(const CommandResult& result);

}  // namespace lorvex
