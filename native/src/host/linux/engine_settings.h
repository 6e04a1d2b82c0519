#pragma once
// What makes the engine an application's web view rather than a browser: the
// profile preferences written before it starts, and the script added to every
// document of the window that keeps the engine's own key bindings and menu
// from the user.
#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace lorvex::host {

// The engine's user-interface language: its dialogs, menus and date formats,
// and the page's navigator.language.
inline constexpr const char* kEngineLanguage = "ko";

// Merges the program's own preferences into the profile's Default/Preferences,
// keeping every other setting the engine stored there: no offer to save a
// password (a room's key and password are no logins), no offer to translate,
// Korean as the page's languages, no preconnections or prefetches, and no
// stored zoom level. A file that is no JSON object is replaced, and kept
// beside it as "Preferences.bad"; one that cannot be read is an error. The
// file is written whole or not at all.
Result<void> write_engine_preferences(const std::filesystem::path& profile);

// Added before any script of each document: F12, Ctrl+Shift+I, J and C (the
// developer tools), Ctrl with plus, minus or 0 and Ctrl with the wheel (the
// zoom) and the engine's context menu do nothing.
std::string_view engine_key_guard_script();

}  // namespace lorvex::host
