#pragma once
// What the shell does with a link the page cannot follow itself: a page that asks
// for a new window (the server's sign-up and log-in pages) or a "file://" link to
// a received file. Both go to the desktop's default handler, nothing else does.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::host {

struct ExternalOpen {
  std::string argument;  // what the desktop opener is given: a web address or a file path
};

// web: only http and https addresses. file: only an existing regular file
// directly or deeper inside `downloads` (where received files are put together).
std::optional<ExternalOpen> external_open_for(std::string_view url, const std::optional<std::filesystem::path>& downloads);

// Starts the desktop's default handler (xdg-open) without waiting for it.
bool open_externally(const ExternalOpen& target);

}  // namespace lorvex::host
