// What a click on a received file has a freedesktop desktop do: the file opens
// through xdg-open; a file of a dangerous type is shown selected in its folder
// by the file manager's FileManager1 service on the session bus, and when no
// file manager answers there, its folder opens through xdg-open.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

#include "lib/dangerous_file_types.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "platform/linux/linux_services.h"

namespace lorvex {
namespace linux_platform {
namespace {

constexpr char kLogTarget[] = "lorvex::platform::linux::desktop";

QDBusConnection bus_for(const std::optional<std::string>& address) {
  if (!address) return QDBusConnection::sessionBus();
  const QString text = QString::fromStdString(*address);
  return QDBusConnection::connectToBus(text, QStringLiteral("lorvex-desktop ") + text);
}

}  // namespace

std::string file_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : file.native()) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xf];
    }
  }
  return uri;
}

XdgDesktop::XdgDesktop(std::optional<std::string> bus_address, Opener opener)
    : bus_address_(std::move(bus_address)), opener_(std::move(opener)) {}

// The path's own bytes: a UTF-8 rendering would name another file when the
// path is not valid UTF-8.
bool XdgDesktop::open(const std::filesystem::path& file) { return opener_(file.native()); }

bool XdgDesktop::show_in_folder(const std::filesystem::path& file) {
  const std::string folder = file.parent_path().native();
  QDBusConnection bus = bus_for(bus_address_);
  if (!bus.isConnected()) return opener_(folder);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QString::fromStdString(file_uri(file))} << QString();
  // Answered on the event loop: starting a file manager can take seconds, and
  // the page's calls go on meanwhile.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [opener = opener_, folder](QDBusPendingCallWatcher* done) {
    if (done->isError() && !opener(folder))
      log_record(LogLevel::Warn, kLogTarget, "the desktop's opener did not start for a folder");
    done->deleteLater();
  });
  return true;
}

}  // namespace linux_platform

Desktop& system_desktop() {
  static linux_platform::XdgDesktop desktop;
  return desktop;
}

bool open_received_file(const std::filesystem::path& file, Desktop& desktop) {
  if (is_dangerous_file_name(path_to_utf8(file.filename()))) return desktop.show_in_folder(file);
  return desktop.open(file);
}

}  // namespace lorvex
