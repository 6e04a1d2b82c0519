// The freedesktop desktop: a folder shown through the file manager's
// FileManager1 service on a bus of the test's own, and xdg-open of the folder
// when no file manager answers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/linux_services.h"
#include "qt_test_loop.h"

namespace lorvex::linux_platform {
namespace {

namespace fs = std::filesystem;

using lorvex::testing::app;
using lorvex::testing::spin_until;

// A file manager that notes what it was asked, and answers as told.
class StandInFileManager final : public QDBusVirtualObject {
 public:
  bool fail = false;
  std::vector<QDBusMessage> asked;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    asked.push_back(message);
    connection.send(fail ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), "no")
                         : message.createReply());
    return true;
  }
};

// A bus of the test's own, with nothing on it that the test does not put there.
class PrivateBus : public ::testing::Test {
 public:
  void SetUp() override {
    app();
    char pattern[] = "/tmp/lorvex-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    const fs::path config = root / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << root.native()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "dbus-daemon", config_arg = "--config-file=" + config.native(), nofork = "--nofork",
                print = "--print-address=1";
    char* arguments[] = {program.data(), config_arg.data(), nofork.data(), print.data(), nullptr};
    const int failed = posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
      ::close(out[0]);
      GTEST_SKIP() << "no dbus-daemon";
    }
    char buffer[512];
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof buffer) && (got == 0 || buffer[got - 1] != '\n')) {
      const ssize_t n = ::read(out[0], buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += n;
    }
    ::close(out[0]);
    ASSERT_TRUE(got > 0 && buffer[got - 1] == '\n') << "the bus gave no address";
    address = std::string(buffer, static_cast<std::size_t>(got - 1));
  }
  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // The stand-in file manager, on a connection of its own.
  void serve_file_manager() {
    QDBusConnection serving = QDBusConnection::connectToBus(QString::fromStdString(address), "file manager " + QString::fromStdString(address));
    ASSERT_TRUE(serving.isConnected());
    ASSERT_TRUE(serving.registerService("org.freedesktop.FileManager1"));
    ASSERT_TRUE(serving.registerVirtualObject("/org/freedesktop/FileManager1", &file_manager));
  }
  XdgDesktop desktop() {
    return XdgDesktop(address, [this](const std::string& argument) { return opened.push_back(argument), true; });
  }

  fs::path root;
  pid_t daemon = -1;
  std::string address;
  StandInFileManager file_manager;
  std::vector<std::string> opened;
};

TEST_F(PrivateBus, TheFileManagerShowsTheFileSelectedByItsExactUriAndNothingIsOpened) {
  serve_file_manager();
  const fs::path file = root / "Launch me #1 100% 실행.desktop\xff";
  XdgDesktop shown = desktop();
  EXPECT_TRUE(shown.show_in_folder(file));
  ASSERT_TRUE(spin_until([&] { return !file_manager.asked.empty(); }));
  const QDBusMessage& asked = file_manager.asked.front();
  EXPECT_EQ(asked.interface(), "org.freedesktop.FileManager1");
  EXPECT_EQ(asked.member(), "ShowItems");
  ASSERT_EQ(asked.arguments().size(), 2);
  EXPECT_EQ(asked.arguments()[0].toStringList(),
            QStringList{QString::fromStdString("file://" + root.native() +
                                               "/Launch%20me%20%231%20100%25%20%EC%8B%A4%ED%96%89.desktop%FF")});
  EXPECT_EQ(asked.arguments()[1].toString(), QString());
  spin_until([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
}

TEST_F(PrivateBus, WithoutAFileManagerThatAnswersTheFolderOpensInstead) {
  struct Row {
    const char* name;
    std::function<void(PrivateBus&)> prepare;
  };
  const Row rows[] = {
      {"no file manager on the bus", [](PrivateBus&) {}},
      {"the file manager fails the call", [](PrivateBus& bus) { bus.serve_file_manager(); bus.file_manager.fail = true; }},
      {"the bus cannot be reached", [](PrivateBus& bus) { bus.address = "unix:path=" + (bus.root / "no-bus").native(); }},
  };
  for (const Row& row : rows) {
    row.prepare(*this);
    opened.clear();
    XdgDesktop shown = desktop();
    EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "setup.exe")) << row.name;
    EXPECT_TRUE(spin_until([&] { return !opened.empty(); })) << row.name;
    EXPECT_EQ(opened, std::vector<std::string>{(root / "Downloads").native()}) << row.name;
  }
}

TEST_F(PrivateBus, AFileOpensByItsOwnBytesWithoutAskingTheFileManager) {
  serve_file_manager();
  XdgDesktop shown = desktop();
  const fs::path file = root / "노트 \x80.txt";
  EXPECT_TRUE(shown.open(file));
  EXPECT_EQ(opened, std::vector<std::string>{file.native()});
  EXPECT_TRUE(file_manager.asked.empty());
}

}  // namespace
}  // namespace lorvex::linux_platform
