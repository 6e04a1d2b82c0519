#pragma once
// The native end of __HOST__.core.invoke: one QWebChannel object whose calls
// arrive on the main thread in the order the page made them. A call is answered
// only when it carries this page's token (the bridge script runs in the top
// frame alone) and the page shows the program's own origin.
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/startup.h"

class QWebEnginePage;

namespace lorvex::host {

// Byte arrays cross the web channel packed 15 bits to a character in
// U+0800..U+87FF: no surrogates and nothing JSON escapes, and the channel's
// cost grows with the characters it carries (a 32 KiB chunk is 17,477 of them,
// against 44 K in base64 and about 120 K as a JSON array). The bit stream runs
// from each byte's high bit; the last character's spare low bits are zero.
std::size_t packed_length(std::size_t size);
std::u16string pack_bytes(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> unpack_bytes(std::u16string_view text, std::size_t size);

// The reply envelope the bridge script reads: {"ok":true,"value":<result>},
// {"ok":true,"n":<count>,"bytes":"<packed>"} for a byte-array result, or
// {"ok":false,"error":"<text>"}.
QString bridge_reply(const Result<std::string>& result);

// The page's argument object as the command handler reads it: args_json with
// the members that the bridge script carried packed put back as JSON arrays of
// byte values. packed holds records of member name ":" byte count ":" packed
// bytes ";" (names of letters, digits and "_", not starting with a digit).
Result<std::string> expand_byte_members(std::string_view args_json, std::u16string_view packed);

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
  // members that packedBytes carries; rawBytes: the page passed a byte buffer
  // in place of the object.
  Q_INVOKABLE QString invoke(const QString& token, const QString& name, const QString& argsJson,
                             const QString& packedBytes, bool rawBytes);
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
