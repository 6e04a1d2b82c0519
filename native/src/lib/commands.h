#pragma once
// The five native commands, each a function of its typed arguments giving its
// result or exactly one error text. Arguments are checked by the handler first.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "lib/result.h"

namespace lorvex {

Result<void> save_secure_data(AppHandle& handle, const std::string& filename, const std::string& data);
Result<std::string> load_secure_data(AppHandle& handle, const std::string& filename);

Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& handle, const std::vector<std::uint8_t>& key,
                                                     const std::vector<std::uint8_t>& chunk,
                                                     std::uint32_t chunk_index);
Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& handle, const std::vector<std::uint8_t>& key,
                                                     std::vector<std::uint8_t> encrypted_chunk);

// transfer_id: the page's id of the transfer, or empty when the call carries
// none (the requested name then tells transfers apart).
Result<std::string> write_received_chunk(AppHandle& handle, const std::string& filename,
                                         const std::vector<std::uint8_t>& chunk, bool is_first,
                                         const std::string& transfer_id = {});

// Refusal text for a data-file or received-file name that is not accepted.
inline constexpr const char* kRefusedDataFileName = "Refused file name: a data file name must be a bare file name";
inline constexpr const char* kRefusedReceivedName = "Refused file name: not usable for a received file";

}  // namespace lorvex
