/*
 * Decides what the desktop's opener may be given for a link, then starts it: web links with a
 * host, or files that really lie inside the downloads folder.
 */
#include "host/link_policy.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace lorvex::host {

std::optional<ExternalOpen> external_open_for(std::string_view url, const std::optional<std::filesystem::path>& downloads) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())));
  if (!parsed.isValid()) return std::nullopt;
  const QString scheme = parsed.scheme().toLower();
  if (scheme == "http" || scheme == "https") {
    if (parsed.host().isEmpty()) return std::nullopt;
    return ExternalOpen{parsed.toString(QUrl::FullyEncoded).toStdString()};
  }
  if (scheme != "file" || !downloads || !parsed.host().isEmpty()) return std::nullopt;
  std::error_code error;
  // Symlinks and ".." are resolved first, so a file is judged by where it really is.
  const std::filesystem::path file = std::filesystem::canonical(parsed.toLocalFile().toStdString(), error);
  if (error || !std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::canonical(*downloads, error);
  if (error) return std::nullopt;
  const auto relative = file.lexically_relative(folder);
  // Example: folder /d and file /e/x give ../x, which is refused; /d/a/x gives a/x, which is
  // accepted.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return ExternalOpen{file.string()};
}

bool open_externally(const ExternalOpen& target) {
  return QProcess::startDetached("xdg-open", {QString::fromStdString(target.argument)});
}

}  // namespace lorvex::host
