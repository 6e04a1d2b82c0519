#pragma once
// The script hash of the page-file table: "'sha256-", the base64 of the SHA-256
// of the script with CR LF and then every lone CR turned into LF, and "'".
// Shared by the build-time generator and the tests.
#include <string>
#include <string_view>

namespace lorvex {

std::string page_script_hash(std::string_view script);

}  // namespace lorvex
