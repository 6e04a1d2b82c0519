#include "host/bridge.h"

#include <QUrl>
#include <QWebEnginePage>
#include <nlohmann/json.hpp>

namespace lorvex::host {

std::string bridge_reply(const Result<std::string>& result) {
  if (result) return "{\"ok\":true,\"value\":" + *result + "}";
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(result.error()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

std::string origin_of(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return {};
  QString origin = url.scheme() + "://" + url.host();
  if (url.port() != -1) origin += ":" + QString::number(url.port());
  return origin.toStdString();
}

std::optional<std::string> Bridge::refusal(const QString& token, const std::string& name) const {
  if (token != token_) return std::string(kBadToken);
  const std::string origin = origin_of(page_->url());
  if (origin != grant_->origin) return std::string(kRefusedOrigin);
  if (!grant_->admits(window_label_.toStdString(), origin, true, name))
    return "command " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           " is not available";
  return std::nullopt;
}

QString Bridge::invoke(const QString& token, const QString& name, const QString& argsJson, bool rawBytes) {
  const std::string command = name.toStdString();
  Result<std::string> result = fail("");
  if (auto refused = refusal(token, command)) {
    result = fail(*refused);
  } else if (rawBytes) {
    result = calls_.raw_bytes(command);
  } else {
    const std::string args = argsJson.toStdString();
    result = calls_.json(command, args);
  }
  return QString::fromStdString(bridge_reply(result));
}

void Bridge::openLink(const QString& token, const QString& url) {
  if (token != token_ || origin_of(page_->url()) != grant_->origin) return;
  calls_.open_link(url.toStdString());
}

}  // namespace lorvex::host
