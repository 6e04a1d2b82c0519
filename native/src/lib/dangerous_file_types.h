#pragma once
// Which received files a click must never open, the same rule for every
// system: a file that would run, install or mount something, or hand itself to
// a program that runs it, is shown in its folder instead.
#include <string>
#include <string_view>

namespace lorvex {

// The type of the final component of `name` as the rule reads it: the text
// after its last dot, ASCII letters in lower case, trailing dots and spaces
// (which Windows drops) left out; empty when it has none.
std::string file_type(std::string_view name);

// Whether the final component of `name` (UTF-8) is of a dangerous type. A name
// holding a colon counts too: on Windows it names one of a file's streams,
// which runs as the file would, whatever type the stream's name states.
bool is_dangerous_file_name(std::string_view name);

}  // namespace lorvex
