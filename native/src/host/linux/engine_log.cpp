#include "host/linux/engine_log.h"

#include <array>
#include <optional>
#include <utility>

namespace lorvex::host {

namespace {

constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels{{
    {"FATAL", LogLevel::Error},
    {"ERROR", LogLevel::Error},
    {"WARNING", LogLevel::Warn},
    {"INFO", LogLevel::Info},
    {"VERBOSE", LogLevel::Debug},
}};

std::optional<LogLevel> level_named(std::string_view field) {
  for (const auto& [name, value] : kLevels) {
    if (field == name) return value;
    // VERBOSE1, VERBOSE2, ...
    if (name == "VERBOSE" && field.starts_with(name) && field.size() > name.size() &&
        field.find_first_not_of("0123456789", name.size()) == std::string_view::npos)
      return value;
  }
  return std::nullopt;
}

// Where the engine says what it cannot find on a desktop without a message
// bus, a STUN server in reach or mDNS; the level its lines get here.
struct RoutinePlace {
  std::string_view code;  // the start of the engine's place
  LogLevel level;
};
constexpr std::array<RoutinePlace, 4> kRoutinePlaces{{
    {"dbus/", LogLevel::Debug},
    {"services/network/p2p/socket_manager.cc", LogLevel::Info},
    {"services/network/mdns_responder.cc", LogLevel::Debug},
    {"net/dns/mdns_client", LogLevel::Debug},
}};

// The engine's line that names its debugging port, when one was asked for.
constexpr std::string_view kDevToolsListening = "DevTools listening on ";

}  // namespace

EngineLine read_engine_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  EngineLine out{LogLevel::Warn, std::string(line), {}, false};
  if (line.starts_with(kDevToolsListening)) {
    out.level = LogLevel::Info;
    return out;
  }
  if (line.empty() || line.front() != '[') return out;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return out;
  // [pid:tid:date:LEVEL:place], the fields before the level as the engine was
  // told to write them: the level is the first field that names one.
  std::string_view prefix = line.substr(1, close - 1);
  for (;;) {
    const std::size_t colon = prefix.find(':');
    if (colon == std::string_view::npos) return out;
    const std::string_view field = prefix.substr(0, colon);
    prefix.remove_prefix(colon + 1);
    if (const auto level = level_named(field)) {
      out.level = *level;
      out.place = std::string(prefix);
      break;
    }
  }
  for (const RoutinePlace& routine : kRoutinePlaces) {
    if (prefix.starts_with(routine.code)) {
      out.level = routine.level;
      out.routine = true;
      break;
    }
  }
  return out;
}

std::optional<EngineLine> EngineLogFilter::admit(std::string_view text) {
  EngineLine line = read_engine_line(text);
  if (line.message.empty()) return std::nullopt;
  if (line.routine && !routine_seen_.insert(line.place).second) {
    ++left_out_;
    return std::nullopt;
  }
  if (line.routine) line.message += " (repeats left out)";
  if (budget_noted_) {
    ++left_out_;
    return std::nullopt;
  }
  // What the line costs in the file: the message, the date, the time, the
  // writing part and the level.
  const std::size_t cost = line.message.size() + 48;
  if (spent_ + cost > budget_) {
    budget_noted_ = true;
    ++left_out_;
    return EngineLine{LogLevel::Warn, "the web engine's further output in this run is left out of the log", {}, false};
  }
  spent_ += cost;
  return line;
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, end);
    while (partial_.size() + piece.size() > max_line_) {
      const std::size_t room = max_line_ - partial_.size();
      partial_.append(piece.substr(0, room));
      lines.push_back(std::move(partial_));
      partial_.clear();
      piece.remove_prefix(room);
    }
    partial_.append(piece);
    if (end == std::string_view::npos) break;
    lines.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(std::vector<std::string>& lines) {
  if (!partial_.empty()) lines.push_back(std::move(partial_));
  partial_.clear();
}

}  // namespace lorvex::host
