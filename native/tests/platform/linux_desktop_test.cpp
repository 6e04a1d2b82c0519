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
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A unix socket listening at `at`, as a bus does.
int listen_at(const fs::path& at) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0)
    ADD_FAILURE() << "no bus can listen at " << at;
  return listener;
}

// A socket where a bus would listen, which takes connections and then behaves
// as told: says nothing, answers the authentication with `reply` (and then
// says nothing), or hangs up.
class StandInBus {
 public:
  enum class Then { kStaySilent, kHangUp };
  StandInBus(const fs::path& at, std::optional<std::string> reply, Then then) {
    listener_ = listen_at(at);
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

// D-Bus messages as a bus writes them, little-endian, for the talking bus below.
struct HeaderField {
  std::uint8_t code;
  std::string type;  // "y", "u", "t", "s", "o" or "g"
  std::string text;
  std::uint64_t number = 0;
};

void pad(std::string& bytes, std::size_t to) {
  while (bytes.size() % to != 0) bytes.push_back('\0');
}
void put_u32(std::string& bytes, std::uint32_t value) {
  pad(bytes, 4);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}
void put_text(std::string& bytes, std::string_view value) {
  put_u32(bytes, static_cast<std::uint32_t>(value.size()));
  bytes.append(value);
  bytes.push_back('\0');
}
void put_signature(std::string& bytes, std::string_view value) {
  bytes.push_back(static_cast<char>(value.size()));
  bytes.append(value);
  bytes.push_back('\0');
}

std::string bus_message(std::uint8_t type, std::uint32_t serial, const std::vector<HeaderField>& fields,
                        const std::string& body = {}) {
  // The fields begin at offset 16, so aligning within them aligns in the message.
  std::string packed;
  for (const HeaderField& field : fields) {
    pad(packed, 8);
    packed.push_back(static_cast<char>(field.code));
    put_signature(packed, field.type);
    if (field.type == "y") {
      packed.push_back(static_cast<char>(field.number));
    } else if (field.type == "u") {
      put_u32(packed, static_cast<std::uint32_t>(field.number));
    } else if (field.type == "t") {
      pad(packed, 8);
      put_u32(packed, static_cast<std::uint32_t>(field.number));
      put_u32(packed, static_cast<std::uint32_t>(field.number >> 32));
    } else if (field.type == "g") {
      put_signature(packed, field.text);
    } else {
      put_text(packed, field.text);
    }
  }
  std::string message = {'l', static_cast<char>(type), '\0', '\1'};
  put_u32(message, static_cast<std::uint32_t>(body.size()));
  put_u32(message, serial);
  put_u32(message, static_cast<std::uint32_t>(packed.size()));
  message += packed;
  pad(message, 8);
  return message + body;
}

// A bus that speaks D-Bus on one connection at a time: it takes the
// authentication as dbus-daemon does, answers Hello, and then answers the
// file manager's call as told, or floods the connection with small signals.
class TalkingBus {
 public:
  enum class Answer { kNone, kShown, kShownWithUnknownFields, kFailed };
  enum class Flood { kNone, kEndless, kBurst };
  static constexpr std::size_t kBurstBytes = 4 << 20;

  TalkingBus(const fs::path& at, Answer answer, Flood flood = Flood::kNone) : answer_(answer), flood_(flood) {
    listener_ = listen_at(at);
    this->address = "unix:path=" + at.native();
    server_ = std::thread([this] {
      for (;;) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        peer_ = peer;
        converse(peer);
        peer_ = -1;
        ::close(peer);
        ++hung_up_;
      }
    });
  }
  ~TalkingBus() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int peer = peer_; peer >= 0) ::shutdown(peer, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  std::string address;
  // Connections that the program closed.
  int hung_up() const { return hung_up_; }
  // Bytes of signals sent.
  std::size_t flooded() const { return flooded_; }
  bool asked() const { return asked_; }

 private:
  static constexpr char kGuid[] = "0123456789abcdef0123456789abcdef";
  static constexpr char kClient[] = ":1.7";

  static const std::string& tick() {
    static const std::string signal =
        bus_message(4, 3, {{1, "o", "/org/example/Flood"}, {2, "s", "org.example.Flood"}, {3, "s", "Tick"}});
    return signal;
  }

  bool say(int peer, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void converse(int peer) {
    std::string heard;
    char buffer[4096];
    bool authenticated = false;
    int calls = 0;
    for (;;) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      heard.append(buffer, static_cast<std::size_t>(got));
      while (!authenticated) {
        const auto end = heard.find("\r\n");
        if (end == std::string::npos) break;
        std::string line = heard.substr(0, end);
        heard.erase(0, end + 2);
        if (!line.empty() && line[0] == '\0') line.erase(0, 1);
        const std::string ok = std::string("OK ") + kGuid + "\r\n";
        std::string reply;
        if (line == "AUTH EXTERNAL") reply = "DATA\r\n";
        else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) reply = ok;
        else if (line == "NEGOTIATE_UNIX_FD") reply = "AGREE_UNIX_FD\r\n";
        else if (line == "BEGIN") authenticated = true;
        else reply = "ERROR\r\n";
        if (!reply.empty() && !say(peer, reply)) return;
      }
      while (authenticated && heard.size() >= 16) {
        const auto u32_at = [&](std::size_t at) {
          std::uint32_t value = 0;
          for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(heard[at + i])} << (8 * i);
          return value;
        };
        const std::size_t length = 16 + (u32_at(12) + 7) / 8 * 8 + u32_at(4);
        if (heard.size() < length) break;
        const std::uint8_t type = static_cast<std::uint8_t>(heard[1]);
        const std::uint32_t serial = u32_at(8);
        heard.erase(0, length);
        if (type != 1) continue;
        // The first call is Hello, the second the file manager's.
        if (++calls == 1) {
          std::string name;
          put_text(name, kClient);
          const std::vector<HeaderField> fields = {
              {5, "u", "", serial}, {6, "s", kClient}, {7, "s", "org.freedesktop.DBus"}, {8, "g", "s"}};
          if (!say(peer, bus_message(2, 1, fields, name))) return;
          if (!flood(peer)) return;
        } else if (calls == 2) {
          asked_ = true;
          if (!answer(peer, serial)) return;
        }
      }
    }
  }

  bool answer(int peer, std::uint32_t serial) {
    const HeaderField reply_serial{5, "u", "", serial}, to{6, "s", kClient}, from{7, "s", ":1.1"};
    switch (answer_) {
      case Answer::kNone:
        return true;
      case Answer::kShown:
        return say(peer, bus_message(2, 2, {reply_serial, to, from}));
      case Answer::kShownWithUnknownFields:
        // Codes that no version of the protocol defines, of several types, around the ones that matter.
        return say(peer, bus_message(2, 2,
                                     {{200, "s", "ignore me"}, reply_serial, {42, "t", "", 0x0102030405060708},
                                      to, from, {99, "y", "", 7}}));
      case Answer::kFailed:
        return say(peer, bus_message(3, 2, {{4, "s", "org.freedesktop.DBus.Error.Failed"}, reply_serial, to, from}));
    }
    return true;
  }

  // Signals to nobody in particular, as fast as the connection takes them:
  // without end, or a burst of 4 MiB and then nothing.
  bool flood(int peer) {
    if (flood_ == Flood::kNone) return true;
    if (flood_ == Flood::kBurst) {
      // Room for the whole burst in the socket at once, as from a bus that wrote it while the program was busy
      // (beyond the system's usual limit only for root).
      const int room = 4 * static_cast<int>(kBurstBytes);
      if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    std::string batch;
    const std::size_t size = flood_ == Flood::kBurst ? kBurstBytes : 64 * 1024;
    while (batch.size() + tick().size() <= size) batch += tick();
    // In pieces, so that what went out counts when the program hangs up midway.
    constexpr std::size_t kPiece = 64 * 1024;
    do {
      for (std::size_t at = 0; at < batch.size(); at += kPiece) {
        const std::string_view piece = std::string_view(batch).substr(at, kPiece);
        if (!say(peer, piece)) return false;
        flooded_ += piece.size();
      }
    } while (flood_ == Flood::kEndless && !stop_);
    return true;
  }

  Answer answer_;
  Flood flood_;
  int listener_ = -1;
  std::atomic<int> peer_ = -1;
  std::atomic<int> hung_up_ = 0;
  std::atomic<std::size_t> flooded_ = 0;
  std::atomic<bool> asked_ = false, stop_ = false;
  std::thread server_;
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

// The file manager's answer alone decides: a reply shows the file, whatever
// header fields it carries beyond those that matter; an error opens the folder.
TEST_F(PrivateBus, TheFileManagersAnswerDecidesWhetherTheFolderOpens) {
  struct Row {
    const char* name;
    TalkingBus::Answer answer;
    bool folder;
  };
  const Row rows[] = {
      {"a reply", TalkingBus::Answer::kShown, false},
      {"a reply with header fields the program does not know", TalkingBus::Answer::kShownWithUnknownFields, false},
      {"an error reply", TalkingBus::Answer::kFailed, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    TalkingBus bus(root / ("talking-" + std::to_string(n++)), row.answer);
    address = bus.address;
    opened.clear();
    XdgDesktop shown = desktop(60s);
    EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "setup.exe")) << row.name;
    // Settled either way once the connection is closed.
    EXPECT_TRUE(spin_until([&] { return bus.hung_up() == 1; })) << row.name;
    EXPECT_TRUE(bus.asked()) << row.name;
    EXPECT_EQ(opened, row.folder ? std::vector<std::string>{(root / "Downloads").native()} : std::vector<std::string>{})
        << row.name;
  }
}

// A bus that floods the connection with small signals once it has answered
// Hello holds up nothing: the event loop keeps turning, and the folder opens
// once the wait is over.
TEST_F(PrivateBus, ABusThatFloodsTheConnectionHoldsUpNothingAndTheFolderOpensAfterTheWait) {
  const std::pair<const char*, TalkingBus::Flood> rows[] = {
      {"signals without end", TalkingBus::Flood::kEndless},
      {"a burst of 4 MiB of signals", TalkingBus::Flood::kBurst},
  };
  int n = 0;
  for (const auto& [name, flood] : rows) {
    TalkingBus bus(root / ("flood-" + std::to_string(n++)), TalkingBus::Answer::kNone, flood);
    address = bus.address;
    opened.clear();
    XdgDesktop shown = desktop(1500ms);
    Watchdog guard(60s, "a flooding bus holds up the event loop");
    // The longest the event loop went without a turn.
    QElapsedTimer since;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
    since.start();
    tick.start();
    EXPECT_TRUE(shown.show_in_folder(root / "Downloads" / "setup.exe")) << name;
    EXPECT_TRUE(spin_until([&] { return !opened.empty(); }, 20000)) << name;
    EXPECT_TRUE(spin_until([&] { return bus.hung_up() == 1; })) << name;
    tick.stop();
    EXPECT_EQ(opened, std::vector<std::string>{(root / "Downloads").native()}) << name;
    // Whether the whole burst was read before the wait ended depends on the machine; that the flood reached the
    // program does not.
    EXPECT_GT(bus.flooded(), 0u) << name;
    EXPECT_LT(longest, 1000) << name << ": no turn of the event loop for " << longest << " ms";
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
