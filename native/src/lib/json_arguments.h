#pragma once
// Reads a command's JSON argument object into its typed form, with the JSON
// library's event reader: only the listed keys are kept, and a listed byte
// array goes straight into bytes with no value tree in between. A lone UTF-16
// surrogate escape in a string becomes U+FFFD, as the page's text encoder
// would make it, instead of failing the whole text.
#include <span>
#include <string_view>

#include "lib/command_arguments.h"

namespace lorvex {

// Members named by `keys` (exact bytes after unescaping); the form says whether
// the text was an object, another JSON value or no JSON at all (with why).
CommandArguments read_json_arguments(std::string_view text, std::span<const std::string_view> keys);

// One JSON value on its own (a member value the page sent as JSON text); false
// in `ok` when the text is not one JSON value.
ArgumentValue read_json_value(std::string_view text, bool& ok);

}  // namespace lorvex
