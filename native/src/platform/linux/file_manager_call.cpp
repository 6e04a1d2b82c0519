// org.freedesktop.FileManager1.ShowItems over a bus connection of the call's
// own, spoken on a non-blocking socket from the Qt event loop. Qt's D-Bus
// connects on a thread it shares among all its connections and waits there
// without a limit for the bus's authentication; a bus that takes the
// connection and never answers then holds every later D-Bus use, and the
// process's exit, which waits for that thread. Here a silent bus costs one
// socket until the deadline.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// D-Bus message types and header fields used here.
constexpr std::uint8_t kMethodCall = 1, kMethodReturn = 2, kError = 3;
constexpr std::uint8_t kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldReplySerial = 5,
                       kFieldDestination = 6, kFieldSignature = 8;
constexpr std::uint32_t kHelloSerial = 1, kShowItemsSerial = 2;
// Far above what a reply or the bus's own signals to us take; more is no bus talking.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::size_t kMaxAuthLine = 16 * 1024;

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

// Little-endian marshalling, offsets counted from the message's start.
class Marshal {
 public:
  std::string bytes;
  void align(std::size_t to) {
    while (bytes.size() % to != 0) bytes.push_back('\0');
  }
  void byte(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) {
    align(4);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  void patch_u32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  void text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes.append(value);
    bytes.push_back('\0');
  }
  void signature(std::string_view value) {
    byte(static_cast<std::uint8_t>(value.size()));
    bytes.append(value);
    bytes.push_back('\0');
  }
  void field(std::uint8_t code, char type, std::string_view value) {
    align(8);
    byte(code);
    signature(std::string_view(&type, 1));
    type == 'g' ? signature(value) : text(value);
  }
};

std::string method_call(std::uint32_t serial, std::string_view destination, std::string_view path,
                        std::string_view interface, std::string_view member, std::string_view body_signature,
                        const std::string& body) {
  Marshal m;
  m.byte('l');
  m.byte(kMethodCall);
  m.byte(0);
  m.byte(1);
  m.u32(static_cast<std::uint32_t>(body.size()));
  m.u32(serial);
  m.u32(0);  // the header fields' length, known once they are written
  const std::size_t fields = m.bytes.size();
  m.field(kFieldPath, 'o', path);
  m.field(kFieldInterface, 's', interface);
  m.field(kFieldMember, 's', member);
  m.field(kFieldDestination, 's', destination);
  if (!body_signature.empty()) m.field(kFieldSignature, 'g', body_signature);
  m.patch_u32(fields - 4, static_cast<std::uint32_t>(m.bytes.size() - fields));
  m.align(8);
  return m.bytes + body;
}

std::string show_items_call(const std::string& uri) {
  // The body begins on an 8-byte boundary, so its own offsets align alike.
  Marshal body;
  body.u32(0);
  const std::size_t items = body.bytes.size();
  body.text(uri);
  body.patch_u32(items - 4, static_cast<std::uint32_t>(body.bytes.size() - items));
  body.text("");  // no start-up notification id
  return method_call(kShowItemsSerial, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                     "org.freedesktop.FileManager1", "ShowItems", "ass", body.bytes);
}

std::string hello_call() {
  return method_call(kHelloSerial, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                     "", "");
}

// What of an incoming message matters here: its type and whose reply it is.
struct Incoming {
  std::uint8_t type = 0;
  std::optional<std::uint32_t> reply_serial;
};

class Unmarshal {
 public:
  Unmarshal(std::string_view bytes, bool little) : bytes_(bytes), little_(little) {}
  bool align(std::size_t to) {
    at_ = (at_ + to - 1) / to * to;
    return at_ <= bytes_.size();
  }
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::optional<std::uint32_t> u32() {
    if (!align(4) || bytes_.size() - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes_[at_ + (little_ ? i : 3 - i)]);
      value |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    at_ += 4;
    return value;
  }
  bool skip(std::size_t count) {
    if (bytes_.size() - at_ < count) return false;
    at_ += count;
    return true;
  }
  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = at; }

 private:
  std::string_view bytes_;
  bool little_;
  std::size_t at_ = 0;
};

// The length of the message at the front of `bytes`: 0 while its fixed part is
// still incomplete, nullopt when it is no message.
std::optional<std::size_t> message_length(std::string_view bytes) {
  if (bytes.size() < 16) return 0;
  if (bytes[0] != 'l' && bytes[0] != 'B') return std::nullopt;
  Unmarshal read(bytes.substr(0, 16), bytes[0] == 'l');
  read.seek(4);
  const std::uint64_t body = *read.u32();
  read.seek(12);
  const std::uint64_t fields = *read.u32();
  const std::uint64_t length = (16 + fields + 7) / 8 * 8 + body;
  if (length > kMaxMessage) return std::nullopt;
  return static_cast<std::size_t>(length);
}

std::optional<Incoming> parse_message(std::string_view message) {
  Unmarshal read(message, message[0] == 'l');
  read.seek(1);
  Incoming incoming{*read.byte(), std::nullopt};
  read.seek(12);
  const std::size_t end = 16 + *read.u32();
  while (read.align(8) && read.at() < end) {
    const auto code = read.byte();
    const auto length = read.byte();
    if (!code || !length || *length != 1) return std::nullopt;
    const auto type = read.byte();
    if (!type || read.byte() != std::uint8_t{0}) return std::nullopt;
    switch (*type) {
      case 'u': {
        const auto value = read.u32();
        if (!value) return std::nullopt;
        if (*code == kFieldReplySerial) incoming.reply_serial = *value;
        break;
      }
      case 's':
      case 'o': {
        const auto size = read.u32();
        if (!size || !read.skip(std::size_t{*size} + 1)) return std::nullopt;
        break;
      }
      case 'g': {
        const auto size = read.byte();
        if (!size || !read.skip(std::size_t{*size} + 1)) return std::nullopt;
        break;
      }
      default:
        return std::nullopt;
    }
    if (read.at() > end) return std::nullopt;
  }
  return incoming;
}

std::string hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

int connect_to(const BusSocket& where) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = where.abstract ? 1 : 0;
  // A path takes its closing NUL; an abstract name is its bytes after the leading one.
  if (where.name.size() + offset + (where.abstract ? 0 : 1) > sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path + offset, where.name.data(), where.name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + where.name.size() +
                                             (where.abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A unix socket connects at once or not at all (EAGAIN: the bus's queue is full).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One ShowItems call, from authentication to its answer; it deletes itself
// once settled, or goes with the application.
class ShowItemsRequest final : public QObject {
 public:
  ShowItemsRequest(int fd, std::string uri, std::chrono::milliseconds deadline,
                   std::function<void(FileManagerAnswer)> done)
      : QObject(QCoreApplication::instance()), fd_(fd), uri_(std::move(uri)), done_(std::move(done)) {
    reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    writer_->setEnabled(false);
    QObject::connect(reader_, &QSocketNotifier::activated, this, [this] { readable(); });
    QObject::connect(writer_, &QSocketNotifier::activated, this, [this] { flush(); });
    QTimer::singleShot(deadline, this, [this] { settle(FileManagerAnswer::kSilent); });
    // EXTERNAL: the bus knows the peer's user from the socket itself.
    send(std::string(1, '\0') + "AUTH EXTERNAL " + hex(std::to_string(::getuid())) + "\r\n");
  }
  ~ShowItemsRequest() override {
    delete reader_;
    delete writer_;
    ::close(fd_);
  }

 private:
  void send(std::string bytes) {
    outbox_ += bytes;
    flush();
  }

  void flush() {
    while (!settled_ && !outbox_.empty()) {
      const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        outbox_.erase(0, static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writer_->setEnabled(true);
        return;
      } else {
        return settle(FileManagerAnswer::kRefused);
      }
    }
    if (!settled_) writer_->setEnabled(false);
  }

  void readable() {
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got > 0) {
        inbox_.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      const bool closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      take_inbox();
      // The bus hung up before the file manager's answer came.
      if (closed) settle(FileManagerAnswer::kRefused);
      return;
    }
  }

  void take_inbox() {
    if (!authenticated_) {
      const auto end = inbox_.find("\r\n");
      if (end == std::string::npos) {
        if (inbox_.size() > kMaxAuthLine) settle(FileManagerAnswer::kRefused);
        return;
      }
      if (inbox_.compare(0, 3, "OK ") != 0) return settle(FileManagerAnswer::kRefused);
      inbox_.erase(0, end + 2);
      authenticated_ = true;
      // The bus takes no call before Hello; both go in one write.
      send("BEGIN\r\n" + hello_call() + show_items_call(uri_));
    }
    while (!settled_) {
      const auto length = message_length(inbox_);
      if (!length) return settle(FileManagerAnswer::kRefused);
      if (*length == 0 || inbox_.size() < *length) return;
      const auto incoming = parse_message(std::string_view(inbox_).substr(0, *length));
      inbox_.erase(0, *length);
      if (!incoming) return settle(FileManagerAnswer::kRefused);
      const bool reply = incoming->type == kMethodReturn || incoming->type == kError;
      if (!reply || !incoming->reply_serial) continue;  // the bus's NameAcquired, for one
      if (*incoming->reply_serial == kShowItemsSerial)
        return settle(incoming->type == kMethodReturn ? FileManagerAnswer::kShown : FileManagerAnswer::kRefused);
      if (*incoming->reply_serial == kHelloSerial && incoming->type == kError)
        return settle(FileManagerAnswer::kRefused);
    }
  }

  // The first outcome is the only one: a late answer after the deadline, or
  // the bus hanging up after the answer, changes nothing.
  void settle(FileManagerAnswer answer) {
    if (settled_) return;
    settled_ = true;
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    deleteLater();
    if (auto done = std::move(done_)) done(answer);
  }

  int fd_;
  std::string uri_;
  std::function<void(FileManagerAnswer)> done_;
  QSocketNotifier* reader_ = nullptr;
  QSocketNotifier* writer_ = nullptr;
  std::string inbox_, outbox_;
  bool authenticated_ = false;
  bool settled_ = false;
};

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
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    std::string address = "unix:path=";
    for (const char c : *runtime + "/bus") {
      const auto byte = static_cast<unsigned char>(c);
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("-_/.\\*").find(c) != std::string_view::npos;
      if (plain) {
        address += c;
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        address += '%';
        address += kHex[byte >> 4];
        address += kHex[byte & 0xf];
      }
    }
    return address;
  }
  return {};
}

bool ask_file_manager_to_show(std::string_view bus_address, std::string uri, std::chrono::milliseconds deadline,
                              std::function<void(FileManagerAnswer)> done) {
  // Without an event loop there is nothing to take the answer.
  if (!QCoreApplication::instance()) return false;
  for (const BusSocket& where : bus_sockets(bus_address)) {
    if (const int fd = connect_to(where); fd >= 0) {
      new ShowItemsRequest(fd, std::move(uri), deadline, std::move(done));
      return true;
    }
  }
  return false;
}

}  // namespace lorvex::linux_platform
