// The freedesktop desktop: a folder shown through the file manager's
// FileManager1 service on a bus of the test's own, and xdg-open of the folder
// when no file manager answers, whatever the bus does meanwhile.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_services.h"
#include "qt_test_loop.h"

namespace lorvex::linux_platform {
namespace {

namespace fs = std::filesystem;

using lorvex::testing::app;
using lorvex::testing::spin_until;

using namespace std::chrono_literals;

// A file manager that notes what it was asked, and answers as told: at once,
// with an error, or only when the test says so.
class StandInFileManager final : public QDBusVirtualObject {
 public:
  bool fail = false;
  bool hold = false;
  std::vector<QDBusMessage> asked;
  std::optional<QDBusConnection> held_on;
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    asked.push_back(message);
    if (hold) {
      held_on = connection;
      return true;
    }
    connection.send(fail ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), "no")
                         : message.createReply());
    return true;
  }
};

// Ends the test program when a step that must not wait is still waiting: a
// hung call would otherwise hold the whole suite, and its exit too.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock lock(mutex_);
          if (!released_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "still waiting after %lld s: %s\n", static_cast<long long>(limit.count()), what);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
  std::thread thread_;
};

// A socket where a bus would listen, which takes connections and then behaves
// as told: says nothing, answers the authentication with `reply` (and then
// says nothing), or hangs up.
class StandInBus {
 public:
  enum class Then { kStaySilent, kHangUp };
  StandInBus(const fs::path& at, std::optional<std::string> reply, Then then) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "the stand-in bus cannot listen at " << at;
    this->address = "unix:path=" + at.native();
    // Without a reply to give, the connections stay in the listening queue,
    // taken by the system and never read, as by a stopped bus.
    if (!reply && then == Then::kStaySilent) return;
    server_ = std::thread([this, reply, then] {
      for (;;) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        peers_.push_back(peer);
        std::string heard;
        char buffer[256];
        while (heard.find("\r\n") == std::string::npos) {
          const ssize_t got = ::read(peer, buffer, sizeof buffer);
          if (got <= 0) break;
          heard.append(buffer, static_cast<std::size_t>(got));
        }
        if (reply) (void)!::write(peer, reply->data(), reply->size());
        if (then == Then::kHangUp) ::shutdown(peer, SHUT_RDWR);
      }
    });
  }
  ~StandInBus() {
    ::shutdown(listener_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    for (const int peer : peers_) ::close(peer);
    ::close(listener_);
  }
  std::string address;

 private:
  int listener_ = -1;
  std::thread server_;
  std::vector<int> peers_;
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
  XdgDesktop desktop(std::chrono::milliseconds deadline = XdgDesktop::kFileManagerDeadline) {
    return XdgDesktop(
        address, [this](const std::string& argument) { return opened.push_back(argument), true; }, deadline);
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

TEST_F(PrivateBus, TheFirstSocketOfTheBusAddressThatConnectsIsAsked) {
  serve_file_manager();
  const std::string rows[] = {
      address,
      "tcp:host=localhost,port=9;unix:path=" + (root / "no-bus").native() + ";" + address,
  };
  for (const std::string& row : rows) {
    file_manager.asked.clear();
    address = row;
    XdgDesktop shown = desktop();
    EXPECT_TRUE(shown.show_in_folder(root / "setup.exe")) << row;
    EXPECT_TRUE(spin_until([&] { return !file_manager.asked.empty(); })) << row;
  }
  spin_until([] { return false; }, 300);
  EXPECT_TRUE(opened.empty());
}

// A bus that takes the connection and never answers holds nothing up: the
// click returns at once, later clicks are served at once, and each folder
// opens once the wait is over. A stopped bus leaves the connection in its
// listening queue; a stalled one takes it and reads, and says nothing.
TEST_F(PrivateBus, ABusThatNeverAnswersHoldsUpNothingAndEachFolderOpensAfterTheWait) {
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"the bus is stopped", std::nullopt},
      {"the bus takes the connection and says nothing", std::string()},
  };
  for (const auto& [name, reply] : rows) {
    StandInBus silent(root / "silent", reply, StandInBus::Then::kStaySilent);
    address = silent.address;
    opened.clear();
    XdgDesktop shown = desktop(400ms);
    const fs::path plain = root / "Downloads" / "notes.txt";
    {
      Watchdog guard(20s, "a click waited for a bus that does not answer");
      EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "launcher.desktop")) << name;
      EXPECT_TRUE(shown.open(plain)) << name;
      EXPECT_EQ(opened, std::vector<std::string>{plain.native()}) << name;
      EXPECT_TRUE(shown.show_in_folder(root / "Other" / "setup.exe")) << name;
    }
    EXPECT_TRUE(spin_until([&] { return opened.size() == 3; })) << name;
    spin_until([] { return false; }, 800);
    EXPECT_EQ(opened,
              (std::vector<std::string>{plain.native(), (root / "Downloads").native(), (root / "Other").native()}))
        << name;
    fs::remove(root / "silent");
  }
}

TEST_F(PrivateBus, ABusThatRefusesOrHangsUpOpensTheFolderWithoutWaitingOutTheDeadline) {
  // A bus's answers to an EXTERNAL authentication that it takes.
  const std::string kAuthenticated = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
  struct Row {
    const char* name;
    std::optional<std::string> reply;
    StandInBus::Then then;
  };
  const Row rows[] = {
      // What a bus that takes no EXTERNAL answers to the client's AUTH, DATA and NEGOTIATE_UNIX_FD lines.
      {"the authentication is rejected",
       "REJECTED DBUS_COOKIE_SHA1\r\nERROR \"Not currently in an auth conversation\"\r\nERROR \"Need to authenticate "
       "first\"\r\n",
       StandInBus::Then::kStaySilent},
      {"the bus hangs up unasked", std::nullopt, StandInBus::Then::kHangUp},
      {"the bus hangs up once authenticated", kAuthenticated, StandInBus::Then::kHangUp},
      {"the bus talks no D-Bus once authenticated", kAuthenticated + "GET / HTTP/1.1\r\n\r\n",
       StandInBus::Then::kStaySilent},
      // Beyond what any authentication takes (64 KiB).
      {"the bus says no line at all", std::string(70000, 'x'), StandInBus::Then::kStaySilent},
  };
  int n = 0;
  for (const Row& row : rows) {
    StandInBus bus(root / ("bus-" + std::to_string(n++)), row.reply, row.then);
    address = bus.address;
    opened.clear();
    // Far beyond the test's own wait: the folder must come from the bus's answer.
    XdgDesktop shown = desktop(60s);
    EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "setup.exe")) << row.name;
    EXPECT_TRUE(spin_until([&] { return !opened.empty(); })) << row.name;
    EXPECT_EQ(opened, std::vector<std::string>{(root / "Downloads").native()}) << row.name;
  }
}

TEST_F(PrivateBus, AFileManagerThatAnswersAfterTheWaitChangesNothing) {
  serve_file_manager();
  file_manager.hold = true;
  XdgDesktop shown = desktop(400ms);
  EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "setup.exe"));
  ASSERT_TRUE(spin_until([&] { return !file_manager.asked.empty(); }));
  EXPECT_TRUE(spin_until([&] { return !opened.empty(); }));
  file_manager.held_on->send(file_manager.asked.front().createReply());
  spin_until([] { return false; }, 500);
  EXPECT_EQ(opened, std::vector<std::string>{(root / "Downloads").native()});
}

TEST_F(PrivateBus, AFileOpensByItsOwnBytesWithoutAskingTheFileManager) {
  serve_file_manager();
  XdgDesktop shown = desktop();
  const fs::path file = root / "노트 \x80.txt";
  EXPECT_TRUE(shown.open(file));
  EXPECT_EQ(opened, std::vector<std::string>{file.native()});
  EXPECT_TRUE(file_manager.asked.empty());
}

TEST(BusAddress, TheSocketsOfAnAddressAreItsUnixEntriesInOrderWithTheirEscapesUndone) {
  using Sockets = std::vector<BusSocket>;
  const std::pair<const char*, Sockets> rows[] = {
      {"unix:path=/run/user/1000/bus", {{false, "/run/user/1000/bus"}}},
      {"unix:abstract=/tmp/dbus-Xq,guid=0123abcd", {{true, "/tmp/dbus-Xq"}}},
      {"unix:path=/a;unix:abstract=b;", {{false, "/a"}, {true, "b"}}},
      {"tcp:host=localhost,port=4000;autolaunch:;unix:path=/b", {{false, "/b"}}},
      {"unix:path=/tmp/my%20bus%2c%3b%25", {{false, "/tmp/my bus,;%"}}},
      {"unix:path=/bad%2;unix:path=/bad%zz;unix:path=/good", {{false, "/good"}}},
      {"unix:dir=/tmp;unix:tmpdir=/tmp;unix:runtime=yes", {}},
      {"unix:path=/a,abstract=b;unix:path=;unix:guid=1;unix:path", {}},
      {"", {}},
  };
  for (const auto& [address, sockets] : rows) EXPECT_EQ(bus_sockets(address), sockets) << address;
}

TEST(BusAddress, TheSessionBusIsTheVariablesAddressElseTheUsersBusInTheRuntimeFolder) {
  struct Row {
    std::optional<std::string> variable, runtime;
    std::string address;
  };
  const Row rows[] = {
      {"unix:path=/x/bus,guid=1", "/run/user/1000", "unix:path=/x/bus,guid=1"},
      {std::nullopt, "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {"", "/run/user/1000", "unix:path=/run/user/1000/bus"},
      {std::nullopt, "/tmp/run, me;%", "unix:path=/tmp/run%2c%20me%3b%25/bus"},
      {std::nullopt, "run/user/1000", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const std::string address = session_bus_address([&](const char* name) {
      return std::string_view(name) == "DBUS_SESSION_BUS_ADDRESS" ? row.variable
             : std::string_view(name) == "XDG_RUNTIME_DIR"        ? row.runtime
                                                                  : std::nullopt;
    });
    EXPECT_EQ(address, row.address) << row.runtime.value_or("(none)");
  }
  // The runtime folder's escapes are undone where the address is read.
  EXPECT_EQ(bus_sockets("unix:path=/tmp/run%2c%20me%3b%25/bus"),
            (std::vector<BusSocket>{{false, "/tmp/run, me;%/bus"}}));
}

}  // namespace
}  // namespace lorvex::linux_platform
