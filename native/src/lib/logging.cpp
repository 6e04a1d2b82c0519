/*
 * Formats each record as one line and sends it to an output stream and a size-capped log file, and
 * holds the process-wide pointer through which records reach a facility. LogFacility::write puts
 * the line on the output stream under out_lock_. Under file_lock_ it then appends the line to
 * pending_ and drains pending_ through write_pending, which reopens the file when needed and
 * starts it afresh when the next write would pass the limit. A failure at either step is reported
 * through notice on the error stream. write drops records until set_up has succeeded, and
 * log_record drops them until install_logger has set a facility.
 */
#include "lib/logging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_texts.h"
#include "lib/path_text.h"

namespace lorvex {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only by a value outside the enum's named members.
  return "TRACE";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message) {
  using namespace std::chrono;
  // Seconds are truncated and the day comes from system_clock's epoch, so 86461 s after it gives
  // day 1, the date 1970-01-02 and the time 00:01:01.
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02u-%02u][%02d:%02d:%02d]", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string line(stamp);
  // The 10 extra bytes cover "[", "][", "] " and a level name of at most five letters.
  line.reserve(line.size() + target.size() + message.size() + 10);
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  return line;
}

namespace {

std::string errno_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

class StandardStream final : public LogStream {
 public:
  explicit StandardStream(std::FILE* stream) : stream_(stream) {
    // Unbuffered, so a failed write leaves nothing behind to come out twice later.
    std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
  Outcome write(std::string_view bytes, std::string& error) override {
    // Cleared first so that a short write which sets no errno is told apart and reported as
    // kWriteZero.
    errno = 0;
    const std::size_t taken = std::fwrite(bytes.data(), 1, bytes.size(), stream_);
    if (taken == bytes.size()) return Outcome::Written;
    const int code = errno;
    std::clearerr(stream_);
    if (code == EBADF) return Outcome::Absent;  // the process was started without this stream
    error = code != 0 ? errno_text(code) : std::string(texts::kWriteZero);
    return Outcome::Failed;
  }

 private:
  std::FILE* stream_;
};

// Null until install_logger; a facility's destructor clears it only while it still points at that
// facility.
std::atomic<LogFacility*> g_logger{nullptr};

}  // namespace

std::unique_ptr<LogStream> make_standard_stream(int which) {
  // Any value other than 2 picks standard output.
  return std::make_unique<StandardStream>(which == 2 ? stderr : stdout);
}

LogFacility::LogFacility() : LogFacility(Options{}) {}

LogFacility::LogFacility(Options options) : options_(std::move(options)) {
  if (!options_.out) options_.out = make_standard_stream(1);
  if (!options_.err) options_.err = make_standard_stream(2);
}

LogFacility::~LogFacility() {
  LogFacility* self = this;
  // compare_exchange, so destroying a facility that is not the installed one leaves the installed
  // pointer alone.
  g_logger.compare_exchange_strong(self, nullptr);
}

bool LogFacility::active() const { return active_.load(); }

std::size_t LogFacility::pending_size() const {
  std::lock_guard lock(file_lock_);
  return pending_.size();
}

Result<void> LogFacility::set_up(const KnownFolders& folders, Files& files, std::string_view app_identifier,
                                 std::string_view package_name) {
  std::lock_guard lock(file_lock_);
  // A repeated call after success changes nothing and returns success.
  if (active_.load()) return {};
  auto base = folders.local_app_data();
  if (!base) return fail(base.error());
  const std::filesystem::path folder = *base / path_from_utf8(app_identifier) / "logs";
  // A folder whose attributes cannot be read is treated as missing and created.
  if (!files.attributes(folder)) {
    if (auto made = files.create_directories(folder); !made) return fail(made.error().text);
  }
  files_ = &files;
  path_ = folder / path_from_utf8(std::string(package_name) + ".log");
  if (auto opened = open_file(); !opened) return fail(opened.error().text);
  // With the 40,000-byte limit, an existing file of exactly 40,000 bytes is deleted and reopened
  // empty.
  if (size_ >= options_.limit) {
    if (auto again = start_again(); !again) return fail(again.error().text);
  }
  // Set only after every step has passed, so a failed set_up leaves write dropping records.
  active_.store(true);
  return {};
}

SysResult<void> LogFacility::open_file() {
  auto opened = files_->open_append(path_);
  if (!opened) return lorvex::unexpected(opened.error());
  file_ = std::move(*opened);
  // A size that cannot be read counts as 0.
  size_ = file_->size().value_or(0);
  return {};
}

SysResult<void> LogFacility::start_again() {
  // The handle is released before the file is removed and opened again.
  if (file_) {
    file_->close();
    file_.reset();
  }
  if (files_->attributes(path_)) {
    // On failure file_ is already empty, so the next write_pending tries to open the file again.
    if (auto removed = files_->remove(path_); !removed) return removed;
  }
  return open_file();
}

SysResult<void> LogFacility::write_pending() {
  if (!file_) {
    if (auto opened = open_file(); !opened) return opened;
  }
  // An empty file is never restarted, so a batch larger than the limit is still written. With a
  // 40,000 limit, size_ 39,950 and 100 pending bytes restart the file; size_ 0 and 50,000 pending
  // bytes do not.
  if (size_ > 0 && size_ + pending_.size() > options_.limit) {
    if (auto again = start_again(); !again) return again;
  }
  std::size_t done = 0;
  SysResult<void> outcome;
  while (done < pending_.size()) {
    auto taken = file_->write(std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()) + done,
                                        pending_.size() - done));
    if (!taken) {
      outcome = lorvex::unexpected(taken.error());
      break;
    }
    // A write that takes no bytes counts as a failure; otherwise the loop would never end.
    if (*taken == 0) {
      outcome = lorvex::unexpected(SysError{0, texts::kWriteZero, false});
      break;
    }
    done += *taken;
  }
  // Bytes the file took stay counted and leave the pending bytes even when the rest failed,
  // so a retry never writes them twice.
  size_ += done;
  pending_.erase(0, done);
  return outcome;
}

void LogFacility::notice(std::string_view line, LogLevel level, std::string_view target, std::string_view error) {
  std::string text = "Error performing logging.\n\tattempted to log: ";
  text += line;
  text += "\n\trecord: Record { level: ";
  text += level_name(level);
  text += ", target: \"";
  text += target;
  text += "\" }\n\tlogging error: ";
  text += error;
  std::string ignored;
  options_.err->write(text, ignored);
}

void LogFacility::write(LogLevel level, std::string_view target, std::string_view message) {
  if (!active_.load()) return;
  std::string line = format_log_line(options_.clock(), target, level, message);
  line += '\n';
  // The line without its line feed, as notice shows it.
  const std::string_view shown(line.data(), line.size() - 1);
  {
    std::lock_guard lock(out_lock_);
    std::string error;
    // Absent passes silently; only Failed is reported.
    if (options_.out->write(line, error) == LogStream::Outcome::Failed) notice(shown, level, target, error);
  }
  std::string error;
  {
    std::lock_guard lock(file_lock_);
    pending_ += line;
    if (pending_.size() > options_.pending_bound) {
      // Keep the newest lines: drop whole oldest lines, or the oldest bytes of one huge line.
      const std::size_t excess = pending_.size() - options_.pending_bound;
      // Searching from excess-1 finds the first line end whose removal drops at least `excess`
      // bytes.
      const std::size_t cut = pending_.find('\n', excess - 1);
      // With bound 10, pending "aaaa\nbbbb\n" and the new line "cc\n" (13 bytes), excess is 3 and
      // the search from index 2 finds the line end at 4. Erasing 5 bytes leaves "bbbb\ncc\n". If
      // there is no line end, or the cut would reach into the new line, exactly `excess` bytes go.
      pending_.erase(0, cut == std::string::npos || cut + 1 > pending_.size() - line.size() ? excess : cut + 1);
    }
    // Unwritten bytes stay in pending_ and are tried again with the next record.
    auto written = write_pending();
    if (!written) error = written.error().text;
  }
  // Reported after file_lock_ is released and under out_lock_, so the notice does not interleave
  // with the output lines or the other notice.
  if (!error.empty()) {
    std::lock_guard lock(out_lock_);
    notice(shown, level, target, error);
  }
}

bool install_logger(LogFacility* facility) {
  LogFacility* none = nullptr;
  // Succeeds only while no facility is installed; otherwise it returns false and changes nothing.
  return g_logger.compare_exchange_strong(none, facility);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  // A record logged while no facility is installed is dropped.
  if (LogFacility* facility = g_logger.load(std::memory_order_acquire)) facility->write(level, target, message);
}

}  // namespace lorvex
