#pragma once
// The engine's standard error as platform records: each line one record, at
// the level the engine's own prefix "[pid:tid:MMDD/HHMMSS.us:LEVEL:file(n)]"
// names (a line without one is a warning).
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging.h"

namespace lorvex::host {

inline constexpr const char* kEngineLogTarget = "lorvex::host::engine";

struct EngineLine {
  LogLevel level;
  std::string message;  // the line without its line end
};

EngineLine read_engine_line(std::string_view line);

// Cuts the engine's output into lines; a line longer than the bound is cut
// into pieces of that size rather than held back.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // What is left when the stream ends.
  void finish(std::vector<std::string>& lines);

 private:
  std::size_t max_line_;
  std::string partial_;
};

}  // namespace lorvex::host
