/*
 * Turns one call frame from the page into its reply frame. It decodes the frame, checks the page's
 * origin and the grant, and runs the command. A bad frame, a refusal or memory running out becomes
 * a failure reply when an id was read, and an empty string otherwise.
 */
#include "lib/bridge.h"

#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lib/call_frame.h"
#include "lib/error_texts.h"
#include "lib/url_parts.h"

namespace lorvex {

std::string origin_of(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts || parts->host.empty()) return {};
  std::string origin = parts->scheme + "://" + parts->host;
  if (!parts->port.empty() && parts->port != default_port(parts->scheme)) origin += ":" + parts->port;
  return origin;
}

std::optional<std::string> Bridge::refusal(const std::string& name) const {
  const std::string origin = calls_.page_origin();
  if (origin != grant_->origin) return std::string(kRefusedOrigin);
  // The name is quoted as JSON with the replace handler, so a name with invalid UTF-8 still yields
  // a message instead of throwing.
  if (!grant_->admits(window_label_, origin, true, name))
    return "command " + nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           " is not available";
  return std::nullopt;
}

std::string Bridge::answer(std::string_view frame) {
  std::optional<std::uint32_t> id;
  // Memory running out while carrying a call or its reply fails that call alone.
  try {
    auto call = decode_call(frame, id);
    // decode_call may set id even when decoding fails, so a malformed frame with a readable id
    // still gets a failure reply.
    if (!call) return id ? encode_reply(*id, fail(call.error())) : std::string();
    if (call->kind == CallFrame::Kind::kOpenLink) {
      // A link opens only while the page shows the program's own origin, and it never gets a
      // reply.
      if (calls_.page_origin() == grant_->origin) calls_.open_link(call->link);
      return {};
    }
    if (auto refused = refusal(call->name)) return encode_reply(call->id, fail(*refused));
    return encode_reply(call->id, calls_.command(call->name, std::move(call->args)));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return id ? encode_reply(*id, fail(texts::kOutOfMemory)) : std::string();
}

}  // namespace lorvex
