#include "host/linux/engine_log.h"

#include <array>
#include <utility>

namespace lorvex::host {

EngineLine read_engine_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  EngineLine out{LogLevel::Warn, std::string(line)};
  if (line.empty() || line.front() != '[') return out;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return out;
  // [pid:tid:date:LEVEL:place]: the level is the fourth field.
  const std::string_view prefix = line.substr(1, close - 1);
  std::size_t at = 0;
  for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
    at = prefix.find(':', at);
    if (at != std::string_view::npos) ++at;
  }
  if (at == std::string_view::npos) return out;
  const std::string_view level = prefix.substr(at, prefix.find(':', at) - at);
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels{{
      {"FATAL", LogLevel::Error},
      {"ERROR", LogLevel::Error},
      {"WARNING", LogLevel::Warn},
      {"INFO", LogLevel::Info},
      {"VERBOSE", LogLevel::Debug},
  }};
  for (const auto& [name, value] : kLevels) {
    if (level.starts_with(name)) {
      out.level = value;
      break;
    }
  }
  return out;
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
