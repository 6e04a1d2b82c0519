#pragma once
// The host's logging facility: every record of the process goes, as one line, to
// standard output and then to the log file <local app data>/<app id>/logs/<name>.log.
// The file is deleted and begun again rather than grown past 40,000 bytes.
// The program's own code (start-up, commands) emits no records; the shell's
// components and Qt's own messages do.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/platform/files.h"
#include "lib/platform/known_folders.h"
#include "lib/result.h"

namespace lorvex {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

std::string_view level_name(LogLevel level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without the line feed.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

// One of the process's standard streams as the facility writes it.
class LogStream {
 public:
  enum class Outcome { Written, Absent, Failed };
  virtual ~LogStream() = default;
  // Writes all of `bytes` in one go; on Failed, `error` holds the error's text.
  virtual Outcome write(std::string_view bytes, std::string& error) = 0;
};

// Standard output (1) or standard error (2) of the process.
std::unique_ptr<LogStream> make_standard_stream(int which);

inline constexpr std::size_t kLogFileLimit = 40'000;
// What the facility keeps of unwritten lines while the log file cannot be written.
inline constexpr std::size_t kPendingBound = 1 << 20;

class LogFacility {
 public:
  struct Options {
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
    std::unique_ptr<LogStream> out;  // standard output unless set
    std::unique_ptr<LogStream> err;  // standard error unless set
    std::size_t limit = kLogFileLimit;
    std::size_t pending_bound = kPendingBound;
  };

  // Building touches nothing: no folder, file or stream.
  LogFacility();
  explicit LogFacility(Options options);
  ~LogFacility();
  LogFacility(const LogFacility&) = delete;
  LogFacility& operator=(const LogFacility&) = delete;

  // Names the log folder, creates it when missing, opens the log file for
  // appending and starts it again when it already holds the limit or more.
  // The first failing step is the result; then the facility stays inactive.
  Result<void> set_up(const KnownFolders& folders, Files& files, std::string_view app_identifier,
                      std::string_view package_name);

  bool active() const;
  const std::filesystem::path& file_path() const { return path_; }

  // One record: one line to standard output, then to the log file. Safe from any
  // thread; dropped while the facility is not set up.
  void write(LogLevel level, std::string_view target, std::string_view message);

  // Bytes of lines not yet in the log file (a write failed).
  std::size_t pending_size() const;

 private:
  SysResult<void> open_file();
  SysResult<void> start_again();
  SysResult<void> write_pending();
  void notice(std::string_view line, LogLevel level, std::string_view target, std::string_view error);

  Options options_;
  Files* files_ = nullptr;
  std::filesystem::path path_;
  std::atomic<bool> active_{false};
  std::mutex out_lock_;
  mutable std::mutex file_lock_;
  std::unique_ptr<OpenFile> file_;
  std::string pending_;
  std::uint64_t size_ = 0;
};

// The process-wide logging interface. Records before install_logger are dropped;
// the installation is a one-time switch.
bool install_logger(LogFacility* facility);
void log_record(LogLevel level, std::string_view target, std::string_view message);

}  // namespace lorvex
