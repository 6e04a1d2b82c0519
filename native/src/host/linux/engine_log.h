#pragma once
// The engine's standard error as platform records: each line one record, at
// the level the engine's own prefix "[pid:tid:MMDD/HHMMSS.us:LEVEL:file(n)]"
// names (a line without one is a warning). What the engine says on every start
// on a desktop without the services it looks for (no message bus, no STUN
// server, no mDNS) is routine, whatever level it gives it: such a line is kept
// once per place in the engine's code, at a low level, and its repeats are
// left out. The engine's records of one run have a budget of bytes, so that
// its chatter never pushes the program's own records out of the log file.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging.h"

namespace lorvex::host {

inline constexpr const char* kEngineLogTarget = "lorvex::host::engine";
// A quarter of the log file.
inline constexpr std::size_t kEngineLogBudget = kLogFileLimit / 4;

struct EngineLine {
  LogLevel level;
  std::string message;  // the line without its line end
  std::string place;    // the engine's code that wrote it ("dbus/bus.cc:405"); empty when unknown
  bool routine = false;
};

EngineLine read_engine_line(std::string_view line);

// Which of the engine's lines become records in one run of the program.
class EngineLogFilter {
 public:
  explicit EngineLogFilter(std::size_t budget = kEngineLogBudget) : budget_(budget) {}
  // The record for one line, or nothing when it is left out. The line that
  // would overrun the budget becomes one notice that the rest is left out.
  std::optional<EngineLine> admit(std::string_view line);
  std::size_t left_out() const { return left_out_; }
  // Whether lines that are no routine were left out: the budget is spent.
  bool over_budget() const { return budget_noted_; }

 private:
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::size_t left_out_ = 0;
  bool budget_noted_ = false;
  std::set<std::string> routine_seen_;
};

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
