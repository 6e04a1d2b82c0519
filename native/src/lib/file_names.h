#pragma once
#include <string>
#include <string_view>

namespace lorvex {

// A data-file name must be one bare component: no "/" or "\", not "." or "..".
// (The empty name is left to the file system: it names the folder itself.)
bool is_bare_data_file_name(std::string_view name);

// The text after the last "/" or "\" (the whole text when it holds neither).
std::string_view final_component(std::string_view requested);

// A name Windows reserves for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and
// the superscript forms, CONIN$, CONOUT$), in any letter case, with any
// extension and trailing dots or spaces. Applied on every platform so that all
// builds accept the same received names.
bool is_device_name(std::string_view name);

// The name without its trailing dots and spaces. Windows drops them when it
// makes a file, so a received name that kept them would not be the file's own:
// the path reported, the type checked and the mark written would name another
// file than the one made. Dropped on every platform, so that all builds keep a
// received file under the same name.
std::string_view without_trailing_dots_and_spaces(std::string_view name);

// The received-file writer's name check on a final component whose trailing
// dots and spaces are gone.
bool is_acceptable_received_name(std::string_view name);

// The name a peer's file is given on disk: the final component with each
// control character (but U+0000, which the writer refuses) and each bidi
// embedding, override or isolate replaced by "_", and so are its leading dots,
// so that a received file is never hidden and never shows another name than
// it has.
std::string safe_received_name(std::string_view name);

}  // namespace lorvex
