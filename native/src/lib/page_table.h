#pragma once
// The page files compiled into the program (each one Brotli stream, keyed by its
// path below ui/ with a leading "/"), their script hashes, and the rule by which
// the shell answers the web view's requests of the program's own origin.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lorvex {

struct PageFile {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

struct PageFileTable {
  std::span<const PageFile> files;
  // "'sha256-<base64>'" of each script, in key order; used by no policy.
  std::span<const std::string_view> script_hashes;
  // Page path -> hashes of its inline scripts; empty.
  std::map<std::string, std::vector<std::string>> inline_script_hashes;

  const PageFile* find(std::string_view key) const;
};

// The table generated from ui/ when the program was built.
PageFileTable compiled_page_files();

// Expands a stored stream whole; nothing when it is not one valid Brotli stream.
std::optional<std::vector<std::uint8_t>> expand_page_file(std::span<const std::uint8_t> brotli);

// "%2F" -> "/"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

std::string_view page_content_type(std::string_view key);

struct ServedPage {
  std::string key;  // the entry that answered
  std::vector<std::uint8_t> body;
};

// One request's path (as sent, percent escapes included): drop one trailing "/",
// decode, look up; then the key + ".html", the key + "/index.html", "/index.html".
// Each miss is a debug record, a final miss an error record and no page.
std::optional<ServedPage> serve_page(const PageFileTable& table, std::string_view request_path);

}  // namespace lorvex
