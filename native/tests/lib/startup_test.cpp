// Start-up: the application context, the context thread, and `run`'s exits.
#include "lib/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/test_platform.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lorvex {
namespace {

// Pointers and sizes are compared, not contents, so this fails if build_context copies the table's
// files, its script hashes or the compiled icon into storage of its own instead of referring to
// them.
TEST(BuildContext, PutsTogetherTheCompiledValuesAndTakesTheTableOverUnchanged) {
  const PageFileTable table = compiled_page_files();
  const ApplicationContext context = build_context(table);
  EXPECT_EQ(context.configuration, &compiled_configuration());
  EXPECT_EQ(context.page_files.files.data(), table.files.data());
  EXPECT_EQ(context.page_files.files.size(), table.files.size());
  EXPECT_EQ(context.page_files.script_hashes.data(), table.script_hashes.data());
  EXPECT_EQ(context.window_icon.data(), compiled_window_icon().data()) << "the icon is not copied";
  EXPECT_EQ(context.window_icon.size(), 4096u);
  EXPECT_EQ(context.package.name, "lorvex");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 0, "", ""}));
  EXPECT_EQ(context.package.build_name, "app");
  EXPECT_EQ(context.origin, "http://lorvex.localhost");
}

TEST(AccessGrant, AdmitsTheFiveCommandsOnlyForTheOwnPageInTheTopFrameOfMain) {
  const ApplicationContext context = build_context(compiled_page_files());
  struct Row {
    const char* window;
    const char* origin;
    bool top;
    const char* command;
    bool admitted;
  };
  // The first five rows are the admitted commands; each later row changes one input from an
  // admitted case: not the top frame, another origin, another window, a command outside the five,
  // or a different letter case, which shows that matching is case-sensitive.
  const Row rows[] = {
      {"main", "http://lorvex.localhost", true, "save_secure_data", true},
      {"main", "http://lorvex.localhost", true, "load_secure_data", true},
      {"main", "http://lorvex.localhost", true, "encrypt_file_chunk", true},
      {"main", "http://lorvex.localhost", true, "decrypt_file_chunk", true},
      {"main", "http://lorvex.localhost", true, "write_received_chunk", true},
      {"main", "http://lorvex.localhost", false, "save_secure_data", false},
      {"main", "http://127.0.0.1:3000", true, "save_secure_data", false},
      {"main", "http://evil.localhost", true, "save_secure_data", false},
      {"other", "http://lorvex.localhost", true, "save_secure_data", false},
      {"main", "http://lorvex.localhost", true, "plugin:log|log", false},
      {"main", "http://lorvex.localhost", true, "set_title", false},
      {"main", "http://lorvex.localhost", true, "Save_secure_data", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(context.grant.admits(r.window, r.origin, r.top, r.command), r.admitted) << r.origin << " " << r.command;
}

TEST(ContextThread, RunsTheBuildOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  bool other_thread = false;
  const auto caller = testing::current_thread_id();
  // The builder records its stack size, thread name and identity as side effects; they are checked
  // only after make_context_on_thread has returned, against the caller's identity taken
  // beforehand.
  const ContextBuilder make = [&](PageFileTable table) {
    stack = testing::current_thread_stack_size();
    name = testing::current_thread_name();
    other_thread = caller != testing::current_thread_id();
    return build_context(std::move(table));
  };
  auto outcome = make_context_on_thread(make, compiled_page_files());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->completed);
  EXPECT_EQ(outcome->context.origin, "http://lorvex.localhost");
  EXPECT_TRUE(other_thread);
  // 8u * 1024 * 1024 = 8388608 bytes, the 8 MiB named in the fatal text of the start-failure test
  // below.
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-app-context");
}

TEST(ContextThread, ABuildThatEndsWithoutAResultIsReportedAsSuch) {
  // A builder that throws still gives an outcome, because the thread did start; only completed
  // tells that no context came back.
  auto outcome = make_context_on_thread([](PageFileTable) -> ApplicationContext { throw std::bad_alloc(); },
                                        compiled_page_files());
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->completed);
}

TEST(ContextThread, AThreadThatCannotStartGivesTheFatalText) {
  // A stack size the system cannot reserve.
  auto outcome = make_context_on_thread(build_context, compiled_page_files(), std::size_t{1} << 62);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("unable to create thread with 8MiB stack"), std::string::npos);
}

// A shell that records what `run` set and then fails or runs as told.
class FakeShell final : public HostShell {
 public:
  std::optional<std::string> build_error;
  int status = 0;
  Result<void> build(HostBuilder& builder, ApplicationContext context) override {
    // run must hand over a log plug-in that is not yet active, a command handler and a
    // configuration; build_error is checked only afterwards, so the failure test also proves that
    // this set-up happened.
    const bool complete = builder.log_plugin && !builder.log_plugin->active() && builder.command_handler &&
                          context.configuration;
    if (!complete) return fail("the builder was not set up");
    if (build_error) return fail(*build_error);
    return {};
  }
  int run() override {
    // This line on standard error is how a death test sees that the event loop ran, since the
    // child's exit status is all else it gets.
    std::fputs("event loop ran\n", stderr);
    return status;
  }
  void show_fatal(const std::string& message) override { std::fputs(("shown: " + message + "\n").c_str(), stderr); }
};

class RunDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style re-executes the test binary for each death test instead of forking the
  // running process as it stands.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunDeathTest, AContextBuildWithoutAResultEndsWithStatus101BeforeTheHostIsBuilt) {
  FakeShell shell;
  // The pattern is anchored at both ends: the message once as printed, once through show_fatal,
  // and nothing more, so neither the host's build nor the event loop ran.
  EXPECT_EXIT(run(shell, [](PageFileTable) -> ApplicationContext { throw std::runtime_error("x"); }),
              ::testing::ExitedWithCode(101),
              "^the generated application context failed during its creation\n"
              "shown: the generated application context failed during its creation\n$");
}

TEST_F(RunDeathTest, AFailedBuildOfTheHostEndsWithStatus101AndTheError) {
  FakeShell shell;
  shell.build_error = "plug-in log: Not a directory (os error 20)";
  EXPECT_EXIT(run(shell), ::testing::ExitedWithCode(101),
              "^error while running the application: plug-in log: Not a directory \\(os error 20\\)\n"
              "shown: error while running the application: plug-in log: Not a directory \\(os error 20\\)\n$");
}

TEST_F(RunDeathTest, TheEventLoopsStatusEndsTheProcessAndRunNeverReturns) {
  // Status 0 is included because EXPECT_EXIT fails if the statement returns, so even a successful
  // loop must end the process through run.
  for (int status : {0, 3}) {
    FakeShell shell;
    shell.status = status;
    EXPECT_EXIT(run(shell), ::testing::ExitedWithCode(status), "event loop ran");
  }
}

// The log folder under a temporary root.
class TempFolders final : public KnownFolders {
 public:
  explicit TempFolders(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::filesystem::path> roaming_app_data() const override { return root_ / "data"; }
  // The log file checked below lies under this local_app_data folder, not under roaming_app_data.
  Result<std::filesystem::path> local_app_data() const override { return root_ / "state"; }
  Result<std::filesystem::path> downloads() const override { return root_ / "Downloads"; }

 private:
  std::filesystem::path root_;
};

// Sets the logging plug-in up as the host's build does, then logs one record.
class LoggingShell final : public HostShell {
 public:
  explicit LoggingShell(std::filesystem::path root) : folders_(std::move(root)) {}
  Result<void> build(HostBuilder& builder, ApplicationContext) override {
    // A failed set-up is returned as it is, so run reports it like any other failed build.
    if (auto ready = builder.log_plugin->set_up(folders_, *files_, "com.lorvex.messenger", "lorvex"); !ready)
      return ready;
    install_logger(builder.log_plugin);
    return {};
  }
  int run() override {
    log_record(LogLevel::Info, "shell", "one record");
    return 0;
  }

 private:
  TempFolders folders_;
  std::unique_ptr<Files> files_ = testing::system_files();
};

#if !defined(_WIN32)
// A child process without descriptor 1: fork, Linux alone.
TEST(Run, StartedWithoutStandardOutputNoFileItOpensTakesThatStreamsPlace) {
  const std::filesystem::path root = testing::make_temp_root("lorvex-run");
  ASSERT_FALSE(root.empty());
  // The child closes descriptor 1, so the next descriptor it opens, the log file, may take number
  // 1, and anything written to standard output would then land in the log.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(1);
    LoggingShell shell(root);
    // run ends the child with the event loop's status 0 and never returns, so the child never
    // reaches the parent's code below.
    run(shell);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(root / "state" / "com.lorvex.messenger" / "logs" / "lorvex.log", std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(in), {}};
  const std::string line = "[shell][INFO] one record\n";
  const std::size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching again from just past the first match finds a second copy of the record, which is
  // what output sent to descriptor 1 would leave in the log file.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos)
      << "standard output's lines went into the log file as well:\n" << log;
  // The folder is removed only after both expectations, so a failure's message can still print the
  // log that was read.
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
}  // namespace lorvex
