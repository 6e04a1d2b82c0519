// The logging facility: line format, the 40,000-byte rules at start-up and while
// running, threads, failing writes and the set-up's failures, on real files.
#include "lib/logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "lib/error_texts.h"
#include "lib/test_platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lorvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kAppId = "com.lorvex.messenger";

// Reads the whole file as bytes; a missing file gives an empty string, which several tests rely
// on.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders and replaces any earlier content.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class Folders final : public KnownFolders {
 public:
  fs::path local;
  bool unknown = false;
  Result<fs::path> roaming_app_data() const override { return local / "roaming"; }
  Result<fs::path> local_app_data() const override {
    // Lets a test make the local folder unknown so set_up fails before touching disk.
    if (unknown) return fail(texts::kUnknownPath);
    return local;
  }
  Result<fs::path> downloads() const override { return local / "Downloads"; }
};

// A standard stream that records what reaches it, or is absent, or fails.
class Captured final : public LogStream {
 public:
  explicit Captured(std::string* sink, Outcome outcome = Outcome::Written) : sink_(sink), outcome_(outcome) {}
  // Written records the bytes, Failed reports a broken pipe, and Absent records nothing and
  // reports no error.
  Outcome write(std::string_view bytes, std::string& error) override {
    if (outcome_ == Outcome::Written) sink_->append(bytes);
    if (outcome_ == Outcome::Failed) error = testing::os_text(testing::kBrokenPipe);
    return outcome_;
  }

 private:
  std::string* sink_;
  Outcome outcome_;
};

// Real files whose writes can be made to fail.
class FlakyFiles final : public Files {
 public:
  int failing_writes = 0;
  SysResult<void> attributes(const fs::path& p) override { return real->attributes(p); }
  SysResult<void> create_directories(const fs::path& p) override { return real->create_directories(p); }
  SysResult<std::unique_ptr<OpenFile>> open_read(const fs::path& p) override { return real->open_read(p); }
  SysResult<std::unique_ptr<OpenFile>> create_new(const fs::path& p) override { return real->create_new(p); }
  // Only files opened through open_append are wrapped, so only their writes can be made to fail;
  // every other call goes straight to the system files.
  SysResult<std::unique_ptr<OpenFile>> open_append(const fs::path& p) override {
    auto file = real->open_append(p);
    if (!file) return file;
    return std::unique_ptr<OpenFile>(std::make_unique<Flaky>(std::move(*file), this));
  }
  SysResult<std::unique_ptr<OpenFile>> open_append_existing(const fs::path& p) override {
    return real->open_append_existing(p);
  }
  SysResult<void> rename(const fs::path& a, const fs::path& b) override { return real->rename(a, b); }
  SysResult<std::vector<FolderEntry>> list_folder(const fs::path& p) override { return real->list_folder(p); }
  SysResult<void> remove(const fs::path& p) override { return real->remove(p); }
  SysResult<void> sync_folder(const fs::path& p) override { return real->sync_folder(p); }

 private:
  class Flaky final : public OpenFile {
   public:
    Flaky(std::unique_ptr<OpenFile> inner, FlakyFiles* owner) : inner_(std::move(inner)), owner_(owner) {}
    SysResult<std::size_t> write(std::span<const std::uint8_t> data) override {
      // Each failing write uses up one from the counter and reports a full disk; once it reaches
      // zero, writes reach the real file again.
      if (owner_->failing_writes > 0) {
        --owner_->failing_writes;
        return lorvex::unexpected(testing::os_error(testing::kDiskFull));
      }
      return inner_->write(data);
    }
    SysResult<std::size_t> read(std::span<std::uint8_t> b) override { return inner_->read(b); }
    std::optional<std::uint64_t> size() override { return inner_->size(); }
    SysResult<FileIdentity> identity() override { return inner_->identity(); }
    SysResult<void> sync() override { return inner_->sync(); }
    SysResult<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<OpenFile> inner_;
    FlakyFiles* owner_;
  };
  std::unique_ptr<Files> real = testing::system_files();
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::make_temp_root("lorvex-log");
    ASSERT_FALSE(root.empty());
    folders.local = root / "state";
    // The log file lives at <local>/<app id>/logs/lorvex.log, the layout every test checks
    // against.
    log_file = folders.local / kAppId / "logs" / "lorvex.log";
  }
  void TearDown() override { fs::remove_all(root); }

  std::unique_ptr<LogFacility> facility(std::size_t limit = kLogFileLimit, std::size_t bound = kPendingBound) {
    LogFacility::Options options;
    // A fixed clock keeps every line's prefix identical; the 999 ms also shows fractions are
    // dropped.
    options.clock = [] { return sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms; };
    options.out = std::make_unique<Captured>(&out);
    options.err = std::make_unique<Captured>(&err);
    options.limit = limit;
    options.pending_bound = bound;
    return std::make_unique<LogFacility>(std::move(options));
  }
  // Counting folder entries proves that starting the file again leaves no second file behind.
  std::size_t files_in_log_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(log_file.parent_path()), fs::directory_iterator()));
  }

  fs::path root, log_file;
  Folders folders;
  FlakyFiles files;
  std::string out, err;
};

// Twelve bytes of date, ten of time, three of target, six of level and one space.
const std::string kPrefix = "[2024-02-29][23:59:59][t][INFO] ";  // 32 bytes

TEST(LogLineFormat, FieldsInOrderInUtcWithoutPaddingOrEscaping) {
  struct Row {
    sys_seconds when;
    const char* target;
    LogLevel level;
    const char* message;
    const char* line;
  };
  const Row rows[] = {
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "lorvex::host::pages", LogLevel::Error, "gone",
       "[2024-02-29][23:59:59][lorvex::host::pages][ERROR] gone"},
      {sys_days{2026y / 1 / 2} + 3h + 4min + 5s, "qt::js", LogLevel::Warn, "a]b[c", "[2026-01-02][03:04:05][qt::js][WARN] a]b[c"},
      {sys_days{1970y / 1 / 1}, "x", LogLevel::Info, "two\nlines", "[1970-01-01][00:00:00][x][INFO] two\nlines"},
      {sys_days{2000y / 1 / 1} + 12h, "", LogLevel::Debug, "", "[2000-01-01][12:00:00][][DEBUG] "},
      {sys_days{2000y / 1 / 1} + 12h, "t", LogLevel::Trace, "  spaced ", "[2000-01-01][12:00:00][t][TRACE]   spaced "},
  };
  for (const Row& row : rows) EXPECT_EQ(format_log_line(row.when, row.target, row.level, row.message), row.line);
  // Fractions of a second are dropped, not rounded.
  EXPECT_EQ(format_log_line(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999ms, "t", LogLevel::Info, ""), kPrefix);
}

TEST_F(LoggingTest, EveryLevelReachesBothOutputsAsTheSameBytes) {
  auto log = facility();
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  for (LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace})
    log->write(level, "t", std::string(level_name(level)) + " record");
  const std::string expected =
      "[2024-02-29][23:59:59][t][ERROR] ERROR record\n[2024-02-29][23:59:59][t][WARN] WARN record\n"
      "[2024-02-29][23:59:59][t][INFO] INFO record\n[2024-02-29][23:59:59][t][DEBUG] DEBUG record\n"
      "[2024-02-29][23:59:59][t][TRACE] TRACE record\n";
  EXPECT_EQ(slurp(log_file), expected);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "");
}

TEST_F(LoggingTest, RecordsBeforeTheSetUpAreWrittenNowhere) {
  auto log = facility();
  log->write(LogLevel::Error, "t", "too early");
  EXPECT_FALSE(fs::exists(folders.local));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  // The early record was dropped, not queued: the file exists but is empty after set_up.
  EXPECT_EQ(slurp(log_file), "");
}

TEST_F(LoggingTest, AtStartUpAFileOfTheLimitOrMoreIsBegunAgainAndASmallerOneKept) {
  struct Row {
    std::optional<std::size_t> existing;  // nullopt: no file
    bool kept;
    bool appended;  // the first record's line still fits under the limit
  };
  // With a one-byte message a line is 34 bytes, so 1 + 34 fits under 40,000, but 39,999 + 34 =
  // 40,033 does not and the file starts again at the first record.
  const Row rows[] = {{std::nullopt, false, false}, {0, true, true},      {1, true, true},
                      {39'999, true, false},        {40'000, false, false}, {45'000, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.existing ? std::to_string(*row.existing) : "missing");
    fs::remove_all(folders.local);
    const std::string old = row.existing ? std::string(*row.existing, 'o') : "";
    if (row.existing) put(log_file, old);
    auto log = facility();
    ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
    EXPECT_EQ(slurp(log_file), row.kept ? old : "") << "before any record";
    log->write(LogLevel::Info, "t", "x");
    EXPECT_EQ(slurp(log_file), (row.appended ? old : "") + kPrefix + "x\n");
    EXPECT_EQ(files_in_log_folder(), 1u);
  }
}

TEST_F(LoggingTest, WhileRunningALineThatWouldPassTheLimitStartsTheFileAgain) {
  auto log = facility();
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  // 32 prefix bytes plus one message byte, 33; the line feed adds the 34th byte.
  const std::size_t line = kPrefix.size() + 1;  // with one message byte, without the line feed
  // Fill to 39,000 bytes, then one record that lands exactly on 40,000.
  log->write(LogLevel::Info, "t", std::string(39'000 - line, 'a'));
  log->write(LogLevel::Info, "t", std::string(1'000 - line, 'b'));
  EXPECT_EQ(fs::file_size(log_file), 40'000u);
  // One byte more than the rest: begun again, and the line is the first of the new file.
  log->write(LogLevel::Info, "t", "c");
  EXPECT_EQ(slurp(log_file), kPrefix + "c\n");
  EXPECT_EQ(files_in_log_folder(), 1u);
}

TEST_F(LoggingTest, ALineLongerThanTheLimitGoesWholeIntoAnEmptyFileAndTheNextRecordStartsAgain) {
  auto log = facility();
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  const std::string huge(40'001, 'h');
  // The oversized line is written whole rather than split or dropped; since the file then exceeds
  // the limit, the next record starts it again.
  log->write(LogLevel::Info, "t", huge);
  EXPECT_EQ(slurp(log_file), kPrefix + huge + "\n");
  log->write(LogLevel::Info, "t", "after");
  EXPECT_EQ(slurp(log_file), kPrefix + "after\n");
  EXPECT_EQ(files_in_log_folder(), 1u);
}

TEST_F(LoggingTest, EightThreadsGiveWholeLinesOnBothOutputs) {
  // A 1 GiB limit keeps the file from starting again during the run, so every line from every
  // thread must still be there.
  auto log = facility(1u << 30);
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  constexpr int kThreads = 8, kRecords = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        log->write(LogLevel::Debug, "thread" + std::to_string(t), "record " + std::to_string(i) + std::string(50, 'z'));
    });
  for (auto& thread : threads) thread.join();
  const std::regex line(R"(\[2024-02-29\]\[23:59:59\]\[thread[0-7]\]\[DEBUG\] record \d+z{50})");
  for (const std::string& text : {slurp(log_file), out}) {
    std::size_t count = 0, start = 0;
    // Every segment ending in a line feed must match the whole-line pattern; a line torn by
    // another thread's write would fail it.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++count)
      ASSERT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRecords));
    // The text must end on a line feed, so no partial line is left at the end.
    EXPECT_EQ(start, text.size());
  }
}

TEST_F(LoggingTest, AFailedWriteGivesTheNoticeAndItsLineComesFirstOnceWritingWorksAgain) {
  auto log = facility();
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  // Two failures: the write of "first" and the next attempt both fail, then writing works again.
  files.failing_writes = 2;
  log->write(LogLevel::Warn, "qt::default", "first");
  EXPECT_EQ(err,
            "Error performing logging.\n\tattempted to log: [2024-02-29][23:59:59][qt::default][WARN] first"
            "\n\trecord: Record { level: WARN, target: \"qt::default\" }"
            "\n\tlogging error: " + testing::os_text(testing::kDiskFull));
  log->write(LogLevel::Info, "t", "second");
  EXPECT_EQ(slurp(log_file), "");
  // Lines that could not be written are kept in memory rather than dropped.
  EXPECT_GT(log->pending_size(), 0u);
  log->write(LogLevel::Info, "t", "third");
  // The kept lines are written first and in their original order, ahead of "third", and the
  // pending store is then empty.
  EXPECT_EQ(slurp(log_file),
            "[2024-02-29][23:59:59][qt::default][WARN] first\n" + kPrefix.substr(0, 22) + "[t][INFO] second\n" +
                kPrefix + "third\n");
  EXPECT_EQ(log->pending_size(), 0u);
  // "[qt::default][WARN] " is 20 bytes, so "first" directly follows it: standard output received
  // the line whole while the file was failing.
  EXPECT_EQ(out.find("first"), out.find("[qt::default]") + 20) << "standard output got every line at once";
}

TEST_F(LoggingTest, StandardOutputThatFailsGivesTheNoticeOneThatIsAbsentNone) {
  for (auto outcome : {LogStream::Outcome::Failed, LogStream::Outcome::Absent}) {
    fs::remove_all(folders.local);
    err.clear();
    // No clock is set here, so lines carry the real time and only their tails are checked.
    LogFacility::Options options;
    options.out = std::make_unique<Captured>(&out, outcome);
    options.err = std::make_unique<Captured>(&err);
    LogFacility log(std::move(options));
    ASSERT_TRUE(log.set_up(folders, files, kAppId, "lorvex"));
    log.write(LogLevel::Info, "t", "line");
    EXPECT_NE(slurp(log_file).find("[t][INFO] line\n"), std::string::npos);
    // Only a failing standard output produces a notice on standard error; an absent one is passed
    // over silently.
    if (outcome == LogStream::Outcome::Failed)
      EXPECT_NE(err.find("logging error: " + testing::os_text(testing::kBrokenPipe)), std::string::npos);
    else
      EXPECT_EQ(err, "");
  }
}

TEST_F(LoggingTest, ALogFileOnAFullDeviceKeepsABoundedTailOfTheNewestLines) {
#if defined(_WIN32)
  files.failing_writes = 1000;
#else
  fs::create_directories(log_file.parent_path());
  // Every write to /dev/full fails with a full disk, as the failing counter does on Windows.
  fs::create_symlink("/dev/full", log_file);
#endif
  auto log = facility(kLogFileLimit, 1000);
  ASSERT_TRUE(log->set_up(folders, files, kAppId, "lorvex"));
  for (int i = 0; i < 100; ++i) log->write(LogLevel::Info, "t", "record " + std::to_string(i));
  EXPECT_NE(err.find(testing::os_text(testing::kDiskFull)), std::string::npos);
  EXPECT_LE(log->pending_size(), 1000u);
  EXPECT_GT(log->pending_size(), 900u);
  // Each line is 32 + 10 = 42 bytes, since records 10 to 99 all have two digits; 23 whole lines
  // make 966 bytes, inside the 900 to 1000 window, and oldest lines are dropped first.
  EXPECT_EQ(log->pending_size() % (kPrefix.size() + std::string("record 99\n").size()), 0u) << "only whole lines kept";
}

TEST_F(LoggingTest, SetUpFailuresNameTheErrorAndLeaveTheFacilityInactive) {
  {
    folders.unknown = true;
    auto log = facility();
    auto result = log->set_up(folders, files, kAppId, "lorvex");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unknown path");
    // The unknown path is reported before anything is created on disk.
    EXPECT_FALSE(fs::exists(folders.local));
    folders.unknown = false;
  }
  {
    put(folders.local / kAppId, "a file where the folder belongs");
    auto log = facility();
    auto result = log->set_up(folders, files, kAppId, "lorvex");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), testing::os_text(testing::kFileAsParentFolder));
    EXPECT_FALSE(log->active());
    // An inactive facility drops records; nothing reaches standard output.
    log->write(LogLevel::Error, "t", "dropped");
    EXPECT_EQ(out, "");
  }
  {
    fs::remove_all(folders.local);
    fs::create_directories(log_file);  // a folder where the log file belongs
    auto log = facility();
    auto result = log->set_up(folders, files, kAppId, "lorvex");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), testing::os_text(testing::kIsAFolder));
  }
}

#if !defined(_WIN32)
// A child process started without standard output: fork, Linux alone.
TEST_F(LoggingTest, WithoutStandardOutputTheFileGetsEveryLineAndNothingIsReported) {
  const fs::path err_file = root / "stderr.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, standard error goes to a file the parent can read, and standard output is
    // closed.
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    ::close(1);
    LogFacility log;  // the real standard streams
    // Exit code 2 tells the parent that set_up failed; _exit skips the test framework's teardown
    // in the forked copy.
    if (!log.set_up(folders, files, kAppId, "lorvex")) ::_exit(2);
    log.write(LogLevel::Info, "t", "one");
    log.write(LogLevel::Info, "t", "two");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = slurp(log_file);
  EXPECT_NE(text.find("[t][INFO] one\n"), std::string::npos);
  EXPECT_NE(text.find("[t][INFO] two\n"), std::string::npos);
  // A closed standard output counts as absent, so no notice reaches standard error.
  EXPECT_EQ(slurp(err_file), "");
}
#endif

TEST(ProcessLogger, RecordsAreDroppedUntilAFacilityIsInstalledAndTheSwitchIsOneTime) {
  std::string out, err;
  LogFacility::Options options;
  options.out = std::make_unique<Captured>(&out);
  options.err = std::make_unique<Captured>(&err);
  const fs::path root = testing::make_temp_root("lorvex-log-install");
  Folders folders;
  folders.local = root;
  auto files = testing::system_files();
  {
    LogFacility log(std::move(options));
    ASSERT_TRUE(log.set_up(folders, *files, kAppId, "lorvex"));
    // Logged before install_logger, so it is dropped rather than written.
    log_record(LogLevel::Error, "t", "before");
    ASSERT_TRUE(install_logger(&log));
    log_record(LogLevel::Trace, "t", "after");
    LogFacility other;
    // A second install is refused; records keep going to the first facility.
    EXPECT_FALSE(install_logger(&other));
    EXPECT_EQ(out.find("before"), std::string::npos);
    EXPECT_NE(out.find("[t][TRACE] after"), std::string::npos);
  }
  // The log file is closed first: a folder that still holds an open file cannot go on Windows.
  fs::remove_all(root);
}

}  // namespace
}  // namespace lorvex
