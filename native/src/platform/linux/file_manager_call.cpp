// org.freedesktop.FileManager1.ShowItems over a bus connection of the call's
// own: sd-bus speaks the protocol, driven from the Qt event loop through its
// descriptor, events and timeout, so connecting, authenticating, Hello and the
// call never block. Qt's D-Bus connects on a thread it shares among all its
// connections and waits there without a limit for the bus's authentication; a
// bus that takes the connection and never answers then holds every later D-Bus
// use, and the process's exit, which waits for that thread. Here a silent bus
// costs one socket until the deadline.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// sd_bus_process takes one message a call: a bus that floods the connection
// gets this many a turn of the event loop, and the window's other work its turn.
constexpr int kMessagesPerTurn = 64;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hex_digit(value[i + 1]), low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// A D-Bus address value: the bytes that need no escape as they are, the rest %xx.
std::string escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_/.\\*").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::uint64_t monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// One ShowItems call, from authentication to its answer, on a started bus
// connection that it owns; it deletes itself once settled, or goes with the
// application.
class ShowItemsRequest final : public QObject {
 public:
  ShowItemsRequest(sd_bus* bus, std::chrono::milliseconds deadline, std::function<void(FileManagerAnswer)> done)
      : QObject(QCoreApplication::instance()), bus_(bus), done_(std::move(done)) {
    wake_ = new QTimer(this);
    wake_->setSingleShot(true);
    wake_->setTimerType(Qt::PreciseTimer);
    QObject::connect(wake_, &QTimer::timeout, this, [this] { pump(); });
    // Precise, and started before the call: it ends the wait before sd-bus's own timeout of the call would.
    QTimer::singleShot(deadline, Qt::PreciseTimer, this, [this] { settle(FileManagerAnswer::kSilent); });
  }
  ~ShowItemsRequest() override {
    release();
    sd_bus_unref(bus_);
  }

  // False when the call cannot be queued; the request is then to be deleted.
  bool call(const std::string& uri) {
    const int queued = sd_bus_call_method_async(bus_, &call_, "org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                "ShowItems", &ShowItemsRequest::answered, this, "ass", 1, uri.c_str(),
                                                "");  // no start-up notification id
    if (queued < 0) return false;
    // The answer comes on the event loop, never within the click itself.
    rearm();
    return true;
  }

 private:
  static int answered(sd_bus_message* reply, void* self, sd_bus_error*) {
    static_cast<ShowItemsRequest*>(self)->settle(sd_bus_message_is_method_error(reply, nullptr)
                                                     ? FileManagerAnswer::kRefused
                                                     : FileManagerAnswer::kShown);
    return 1;
  }

  void pump() {
    processing_ = true;
    for (int n = 0; n < kMessagesPerTurn && !settled_; ++n) {
      const int progress = sd_bus_process(bus_, nullptr);
      // Refused authentication, a hang-up or bytes that are no D-Bus.
      if (progress < 0) settle(FileManagerAnswer::kRefused);
      if (progress <= 0) break;
    }
    processing_ = false;
    settled_ ? release() : rearm();
  }

  // Waits for what sd-bus asks next; a budget spent above leaves the socket
  // readable or the read queue full, and sd-bus asks again at once.
  void rearm() {
    const int fd = sd_bus_get_fd(bus_);
    const int events = sd_bus_get_events(bus_);
    std::uint64_t until = 0;
    if (fd < 0 || events < 0 || sd_bus_get_timeout(bus_, &until) < 0) return settle(FileManagerAnswer::kRefused);
    if (fd != fd_) {
      drop_notifiers();
      fd_ = fd;
      reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
      writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
      QObject::connect(reader_, &QSocketNotifier::activated, this, [this] { pump(); });
      QObject::connect(writer_, &QSocketNotifier::activated, this, [this] { pump(); });
    }
    reader_->setEnabled((events & POLLIN) != 0);
    writer_->setEnabled((events & POLLOUT) != 0);
    if (until == UINT64_MAX) {
      wake_->stop();
      return;
    }
    // An absolute CLOCK_MONOTONIC time in µs; rounded up, so that it has passed when the timer fires.
    const std::uint64_t now = monotonic_usec();
    const std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
    wake_->start(static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX)));
  }

  void drop_notifiers() {
    delete reader_;
    delete writer_;
    reader_ = writer_ = nullptr;
  }

  // Closed, not flushed: nothing may wait on a bus that does not read.
  void release() {
    drop_notifiers();
    wake_->stop();
    call_ = sd_bus_slot_unref(call_);
    sd_bus_close(bus_);
  }

  // The first outcome is the only one: a late answer after the deadline, or
  // the bus hanging up after the answer, changes nothing.
  void settle(FileManagerAnswer answer) {
    if (settled_) return;
    settled_ = true;
    // Within sd_bus_process the connection goes once that returns.
    if (!processing_) release();
    deleteLater();
    if (auto done = std::move(done_)) done(answer);
  }

  sd_bus* bus_;
  sd_bus_slot* call_ = nullptr;
  std::function<void(FileManagerAnswer)> done_;
  QSocketNotifier* reader_ = nullptr;
  QSocketNotifier* writer_ = nullptr;
  QTimer* wake_ = nullptr;
  int fd_ = -1;
  bool processing_ = false;
  bool settled_ = false;
};

// A client connection to the bus at `where`, connected (a unix socket connects
// at once or not at all) with its authentication and Hello under way.
sd_bus* start_bus(const BusSocket& where, std::chrono::milliseconds deadline) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  const std::string address = (where.abstract ? "unix:abstract=" : "unix:path=") + escape(where.name);
  const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(deadline).count());
  // Descriptor passing stays negotiated, as by default: without it, sd-bus 252 aborts the process when the
  // bus's first answer holds more lines than the authentication takes.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_method_call_timeout(bus, usec) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

std::vector<BusSocket> bus_sockets(std::string_view address) {
  std::vector<BusSocket> sockets;
  while (!address.empty()) {
    const auto semicolon = address.find(';');
    std::string_view entry = address.substr(0, semicolon);
    address = semicolon == std::string_view::npos ? std::string_view() : address.substr(semicolon + 1);
    if (!entry.starts_with("unix:")) continue;  // tcp and the rest: no EXTERNAL there, or no socket to reach
    entry.remove_prefix(5);
    std::optional<BusSocket> found;
    bool valid = true;
    while (!entry.empty()) {
      const auto comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) {
        valid = false;
        break;
      }
      const std::string_view key = pair.substr(0, equals);
      auto value = unescape(pair.substr(equals + 1));
      if (!value) {
        valid = false;
        break;
      }
      if (key == "path" || key == "abstract") {
        if (found || value->empty()) valid = false;
        found = BusSocket{key == "abstract", std::move(*value)};
      }
    }
    // dir=, tmpdir= and runtime= name where a bus listens, not where to connect.
    if (valid && found) sockets.push_back(std::move(*found));
  }
  return sockets;
}

std::string session_bus_address(const EnvLookup& env) {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return *address;
  // The user's bus of a systemd session, which libdbus also falls back to.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/'))
    return "unix:path=" + escape(*runtime + "/bus");
  return {};
}

bool ask_file_manager_to_show(std::string_view bus_address, std::string uri, std::chrono::milliseconds deadline,
                              std::function<void(FileManagerAnswer)> done) {
  // Without an event loop there is nothing to take the answer.
  if (!QCoreApplication::instance()) return false;
  // Each socket on its own, so that one sd-bus cannot read is passed over like one that does not connect;
  // only unix sockets, where the bus knows the peer's user from the socket itself.
  for (const BusSocket& where : bus_sockets(bus_address)) {
    sd_bus* bus = start_bus(where, deadline);
    if (!bus) continue;
    auto* request = new ShowItemsRequest(bus, deadline, std::move(done));
    if (request->call(uri)) return true;
    delete request;
    return false;
  }
  return false;
}

}  // namespace lorvex::linux_platform
