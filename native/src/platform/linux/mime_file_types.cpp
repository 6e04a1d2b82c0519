// What a received file's name and content say it is, as the desktop's opener
// reads them. The desktop picks a file's handler by its type: from the name
// and the system's MIME database (shared-mime-info), or, where xdg-open finds
// no desktop, from the content alone, through libmagic (`file --mime-type`) or
// the database where its `mimetype` tool is installed. So a file is shown in
// its folder when any type its name maps to, or the type either reader finds
// in its content, is or inherits a type that runs, installs or mounts
// something, and also when libmagic's reading of the content is no kind the
// name's type is, holds or is stored in: a .jpg or .zip that holds a Java
// archive would reach whatever handles archives of Java.
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QMimeDatabase>
#include <QMimeType>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "lib/logging.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

constexpr char kLogTarget[] = "lorvex::platform::linux::types";

// A type that inherits a listed one counts too (a C shell script is a shell
// script, a CD image a raw disk image); some listed here inherit another one
// already and stand for databases where they do not. Names this database lacks
// match nothing and are kept for newer ones; a type libmagic gives that the
// database lacks agrees with no name but through a container below (so a
// script libmagic reads as text/x-script.python is shown, whatever its name).
// Generic parents (text/plain, application/octet-stream, application/zip, OLE
// storage) are never listed: every text and archive would count.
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

// Office files before 2007 are OLE storage; libmagic names the storage when it
// cannot tell which program's file it holds, and the database relates only
// Word's type to it. Illustrator's drawings are PDF files.
constexpr std::string_view kOleOffice[] = {"application/msword", "application/vnd.ms-excel",
                                           "application/vnd.ms-powerpoint"};
constexpr std::string_view kIllustrator[] = {"application/illustrator"};
struct Container {
  std::string_view content;
  std::span<const std::string_view> holds;
};
constexpr Container kContainers[] = {
    {"application/x-ole-storage", kOleOffice},
    {"application/cdfv2", kOleOffice},
    {"application/vnd.ms-office", kOleOffice},
    {"application/pdf", kIllustrator},
};

QString qt_text(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

// JSON is data that nothing runs, though the database files it under
// JavaScript; a received .json opens like any document.
bool is_data_only(const QMimeType& type) { return type.inherits(QStringLiteral("application/json")); }

bool is_dangerous(const QMimeType& type) {
  if (is_data_only(type)) return false;
  for (const std::string_view name : kDangerousMimeTypes) {
    if (type.inherits(qt_text(name))) return true;
  }
  return false;
}

bool is_dangerous(const QMimeDatabase& database, const std::string& content) {
  const QMimeType type = database.mimeTypeForName(QString::fromStdString(content));
  return type.isValid() && is_dangerous(type);
}

bool stored_in(const QMimeType& named, std::string_view content) {
  for (const auto& [container, holds] : kContainers) {
    if (container != content) continue;
    for (const std::string_view kind : holds) {
      if (named.inherits(qt_text(kind))) return true;
    }
  }
  return false;
}

// Whether libmagic's reading of the content is what the name says: one of the
// name's types is the content's type or inherits it (a .docx is a zip, a .csv
// is text), the content's inherits one of them, or the content is a container
// that one of them is stored in (a .xls in OLE storage). Content libmagic
// cannot identify agrees with nothing; a name that gives no type agrees only
// with plain text. An empty file holds nothing for a handler to run.
bool content_agrees_with_name(const QMimeDatabase& database, const std::string& content,
                              const QList<QMimeType>& named) {
  if (content == "application/x-empty" || content == "inode/x-empty") return true;
  const QMimeType type = database.mimeTypeForName(QString::fromStdString(content));
  if (type.isValid() && type.isDefault()) return false;
  if (named.isEmpty()) return type.isValid() && type.name() == QLatin1String("text/plain");
  for (const QMimeType& name_type : named) {
    if (type.isValid() && (name_type.inherits(type.name()) || type.inherits(name_type.name()))) return true;
    if (stored_in(name_type, content)) return true;
  }
  return false;
}

// The system's other list of endings (media-types' /etc/mime.types, which
// mailcap's openers go by) names some the database has no glob for, such as
// .jfif; read once.
const std::map<std::string, std::vector<std::string>>& endings_list() {
  static const std::map<std::string, std::vector<std::string>> list = [] {
    std::map<std::string, std::vector<std::string>> endings;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream fields(line);
      std::string type, ending;
      if (!(fields >> type)) continue;
      while (fields >> ending) endings[ending].push_back(type);
    }
    return endings;
  }();
  return list;
}

// The types a name maps to: the database's, or where it has none, the list's.
QList<QMimeType> types_of_name(const QMimeDatabase& database, const std::filesystem::path& file) {
  const std::string base = file.filename().native();
  const QList<QMimeType> named = database.mimeTypesForFileName(QFile::decodeName(QByteArray::fromStdString(base)));
  const auto dot = base.rfind('.');
  if (!named.isEmpty() || dot == std::string::npos || dot == 0) return named;
  std::string ending = base.substr(dot + 1);
  std::ranges::transform(ending, ending.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  QList<QMimeType> listed;
  if (const auto found = endings_list().find(ending); found != endings_list().end()) {
    for (const std::string& name : found->second) {
      const QMimeType type = database.mimeTypeForName(QString::fromStdString(name));
      if (type.isValid()) listed.append(type);
    }
  }
  return listed;
}

// A FIFO or a device opens without waiting and is never read.
int open_regular_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool database_finds_dangerous_content(const QMimeDatabase& database, int fd) {
  QFile content;
  if (!content.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return false;
  return is_dangerous(database.mimeTypeForData(&content));
}

}  // namespace

MagicContentTypes::MagicContentTypes(const char* database) : cookie_(::magic_open(MAGIC_MIME_TYPE)) {
  if (!cookie_) {
    log_record(LogLevel::Error, kLogTarget, "libmagic could not be set up; received files are shown in their folder");
    return;
  }
  if (::magic_load(cookie_, database) != 0) {
    const char* error = ::magic_error(cookie_);
    log_record(LogLevel::Error, kLogTarget,
               std::string("libmagic's database did not load (") + (error ? error : "no reason given") +
                   "); received files are shown in their folder");
    ::magic_close(cookie_);
    cookie_ = nullptr;
  }
}

MagicContentTypes::~MagicContentTypes() {
  if (cookie_) ::magic_close(cookie_);
}

std::optional<std::string> MagicContentTypes::type_of(int fd) {
  if (!cookie_ || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  const char* type = ::magic_descriptor(cookie_, fd);
  if (!type) {
    const char* error = ::magic_error(cookie_);
    log_record(LogLevel::Warn, kLogTarget,
               std::string("libmagic could not read a received file (") + (error ? error : "no reason given") + ")");
    return std::nullopt;
  }
  // Only the type: for some content libmagic appends a remark ("application/x-executable, no program header").
  std::string lower(type, std::strcspn(type, ",; "));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

MagicContentTypes& system_content_types() {
  static MagicContentTypes types;
  return types;
}

bool mime_types_let_open(const std::filesystem::path& file, MagicContentTypes& magic) {
  const QMimeDatabase database;
  const QList<QMimeType> named = types_of_name(database, file);
  for (const QMimeType& type : named) {
    if (is_dangerous(type)) return false;
  }
  const int fd = open_regular_file(file);
  if (fd < 0) return true;  // judged by its name alone
  bool lets_open = false;
  if (!database_finds_dangerous_content(database, fd)) {
    const auto content = magic.type_of(fd);
    lets_open = content && !is_dangerous(database, *content) && content_agrees_with_name(database, *content, named);
  }
  ::close(fd);
  return lets_open;
}

}  // namespace lorvex::linux_platform
