// What the system's MIME database (shared-mime-info) says of a received file.
// The desktop picks a file's handler by its type, from the name or, where
// xdg-open finds no desktop, from the content alone; so a file is shown in its
// folder when any type its name maps to, or the type its content reads as, is
// or inherits a type that runs, installs or mounts something, and also when the
// two disagree: a .jpg that holds a Java archive would reach whatever handles
// archives of Java.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>

#include <string_view>

#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// A type that inherits a listed one counts too (a C shell script is a shell
// script, a CD image a raw disk image); some
// listed here inherit another one already and stand for databases where they
// do not. Names this database lacks match nothing and are kept for newer ones.
// Generic parents (text/plain, application/octet-stream, application/zip) are
// never listed: every text and archive would count.
constexpr std::string_view kDangerousMimeTypes[] = {
    // programs, native and for wine, mono and java
    "application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
    "application/x-ms-dos-executable", "application/x-ms-ne-executable",
    "application/vnd.microsoft.portable-executable", "application/x-msdownload", "application/x-java-archive",
    "application/x-java-jnlp-file",
    // scripts (most inherit application/x-executable already)
    "application/x-shellscript", "text/x-python", "text/x-python3", "application/x-python-bytecode",
    "application/x-perl", "application/x-ruby", "application/x-php", "text/x-lua", "application/x-awk", "text/tcl",
    "application/javascript", "text/vbscript", "application/x-powershell", "application/x-bat",
    "application/x-shar",
    // launchers and shortcuts
    "application/x-desktop", "application/x-ms-shortcut", "application/x-mswinurl",
    // installers and packages
    "application/vnd.debian.binary-package", "application/x-rpm", "application/vnd.flatpak",
    "application/vnd.flatpak.ref", "application/vnd.flatpak.repo", "application/vnd.snap", "application/vnd.appimage",
    "application/x-iso9660-appimage", "application/x-msi", "application/x-xpinstall",
    // disk images, which the desktop mounts or a virtual machine boots
    "application/x-raw-disk-image", "application/x-cd-image", "application/x-compressed-iso",
    "application/x-raw-disk-image-xz-compressed", "application/x-apple-diskimage", "application/x-vhd-disk",
    "application/x-vhdx-disk", "application/x-vmdk-disk", "application/x-vdi-disk", "application/x-qemu-disk",
    "application/x-qed-disk", "application/x-ms-wim",
};

// JSON is data that nothing runs, though the database files it under
// JavaScript; a received .json opens like any document.
bool is_data_only(const QMimeType& type) { return type.inherits(QStringLiteral("application/json")); }

bool is_dangerous(const QMimeType& type) {
  if (is_data_only(type)) return false;
  for (const std::string_view name : kDangerousMimeTypes) {
    if (type.inherits(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())))) return true;
  }
  return false;
}

// The type the file's bytes read as; nothing for what is no regular file. A
// FIFO or a device opens without waiting and is never read.
std::optional<QMimeType> content_type(const QMimeDatabase& database, const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  QFile content;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      !content.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  return database.mimeTypeForData(&content);
}

// Whether what the content reads as is what the name says: one of the name's
// types is the content's type or inherits it (a .docx is a zip, a .csv is
// text), or the content's inherits one of them. Content the database cannot
// identify agrees with nothing, since xdg-open's content typing may identify
// it (an ISO image, whose mark lies beyond what the database reads); a name
// that gives no type agrees only with plain text. An empty file holds nothing
// for a handler to run.
bool content_agrees_with_name(const QMimeType& content, const QList<QMimeType>& named) {
  if (content.name() == QLatin1String("application/x-zerosize")) return true;
  if (content.isDefault()) return false;
  if (named.isEmpty()) return content.name() == QLatin1String("text/plain");
  for (const QMimeType& type : named) {
    if (type.inherits(content.name()) || content.inherits(type.name())) return true;
  }
  return false;
}

}  // namespace

bool mime_database_lets_open(const std::filesystem::path& file) {
  const QMimeDatabase database;
  const QString name = QFile::decodeName(QByteArray::fromStdString(file.filename().native()));
  const QList<QMimeType> named = database.mimeTypesForFileName(name);
  for (const QMimeType& type : named) {
    if (is_dangerous(type)) return false;
  }
  const auto content = content_type(database, file);
  if (!content) return true;  // judged by its name alone
  return !is_dangerous(*content) && content_agrees_with_name(*content, named);
}

}  // namespace lorvex::linux_platform
