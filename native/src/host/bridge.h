#pragma once
// The native end of __HOST__.core.invoke: one QWebChannel object whose calls
// arrive on the main thread in the order the page made them. A call is answered
// only when it carries this page's token (the bridge script runs in the top
// frame alone) and the page shows the program's own origin.
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/startup.h"

class QWebEnginePage;

namespace lorvex::host {

// The reply envelope the bridge script reads: {"ok":true,"value":<result>},
// {"ok":true,"bytes":"<base64>"} for a byte-array result (a third of the text
// to carry across), or {"ok":false,"error":"<text>"}.
std::string bridge_reply(const Result<std::string>& result);

// The page's argument object as the command handler reads it: args_json with
// the members that the bridge script carried as base64 (bytes_json: an object
// of key -> base64 text) put back as JSON arrays of byte values.
Result<std::string> expand_byte_members(std::string_view args_json, std::string_view bytes_json);

std::string base64_encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// The origin "<scheme>://<host>" of a page address, as the grant compares it.
std::string origin_of(const QUrl& url);

inline constexpr const char* kRefusedOrigin = "commands are answered only for the program's own pages";
inline constexpr const char* kBadToken = "the call did not come from the program's page";

class Bridge : public QObject {
  Q_OBJECT
 public:
  struct Calls {
    std::function<Result<std::string>(std::string_view name, std::string_view args)> json;
    std::function<Result<std::string>(std::string_view name)> raw_bytes;
    std::function<void(std::string_view url)> open_link;
  };
  Bridge(QWebEnginePage* page, const AccessGrant* grant, QString window_label, QString token, Calls calls,
         QObject* parent = nullptr)
      : QObject(parent), page_(page), grant_(grant), window_label_(std::move(window_label)),
        token_(std::move(token)), calls_(std::move(calls)) {}

  // argsJson: JSON text of the page's argument object, without the byte-array
  // members that bytesJson carries as base64; rawBytes: the page passed a byte
  // buffer in place of the object.
  Q_INVOKABLE QString invoke(const QString& token, const QString& name, const QString& argsJson,
                             const QString& bytesJson, bool rawBytes);
  // A "file://" link of a received file that the page cannot follow itself.
  Q_INVOKABLE void openLink(const QString& token, const QString& url);

 private:
  std::optional<std::string> refusal(const QString& token, const std::string& name) const;

  QWebEnginePage* page_;
  const AccessGrant* grant_;
  QString window_label_;
  QString token_;
  Calls calls_;
};

}  // namespace lorvex::host
