#pragma once
// Where the window may go and what goes to the desktop's handler instead, the
// same for every shell. The top frame only ever shows the program's own pages.
// A new window that the user's click asked for with a web address goes to the
// desktop's default handler, and a received file's link to the desktop
// (lib/platform/desktop.h), which opens it or shows it in its folder; nothing
// else leaves the window.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex {

struct ExternalOpen {
  std::string argument;  // what the desktop opener is given: a web address or a file path (UTF-8)
  // A received file's exact path; nothing for a web address.
  std::optional<std::filesystem::path> received_file;
};

// web: only http and https addresses with a host, given on with every byte
// outside printable ASCII percent-escaped. file: only an existing regular file
// directly or deeper inside `downloads` (where received files are put together).
std::optional<ExternalOpen> external_open_for(std::string_view url, const std::optional<std::filesystem::path>& downloads);

// Whether the top frame may show `url`: only addresses of the program's own origin.
bool top_frame_may_show(std::string_view url, std::string_view own_origin);

}  // namespace lorvex
