/*
 * Cuts the engine's pipe output into NUL-ended messages, frames outgoing commands the same way,
 * and routes each parsed message either to the handler waiting on its id or, when it has no id, to
 * the event handler. A command sent with a handler is recorded in waiting_ under its id; receive
 * takes that handler out before calling it, so each handler runs at most once.
 */
#include "host/linux/devtools_client.h"

namespace lorvex::host {

// Example with a bound of 10 and nothing held: feeding "ab\0cd" sends "ab" to out and keeps "cd"
// for the next call. The bound is checked before appending, so partial_ never grows past
// max_message_.
bool MessageFramer::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, end);
    if (partial_.size() + piece.size() > max_message_) return false;
    partial_.append(piece);
    // No NUL in the rest: the piece waits in partial_ for the next feed.
    if (end == std::string_view::npos) break;
    out.push_back(std::move(partial_));
    // A moved-from string has no guaranteed contents; clearing it starts the next message empty.
    partial_.clear();
    bytes.remove_prefix(end + 1);
  }
  return true;
}

std::string frame_message(const nlohmann::json& message) {
  // An indent of -1 gives compact text with no line breaks; replace puts U+FFFD for bad UTF-8
  // where dump would otherwise throw.
  std::string bytes = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bytes.push_back('\0');
  return bytes;
}

std::uint64_t DevToolsClient::send(std::string_view method, nlohmann::json params, std::string_view session,
                                   AnswerHandler on_answer) {
  // Ids start at 1 and only grow, so no two commands of one client share an id.
  const std::uint64_t id = next_id_++;
  nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  // Commands sent without a handler are not tracked, so their answers end at the unknown-id branch
  // below.
  if (on_answer) waiting_.emplace(id, std::move(on_answer));
  write_(frame_message(message));
  return id;
}

bool DevToolsClient::receive(std::string_view text) {
  // With exceptions off, bad text parses to a discarded value, which the object check rejects.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return false;
  const auto id = message.find("id");
  if (id != message.end()) {
    if (!id->is_number_unsigned()) return false;
    const auto handler = waiting_.find(id->get<std::uint64_t>());
    if (handler == waiting_.end()) return true;  // an answer nobody waits for
    // Moved out and erased first, so a handler that sends more commands works on a map that no
    // longer holds it.
    AnswerHandler on_answer = std::move(handler->second);
    waiting_.erase(handler);
    Answer answer;
    if (const auto error = message.find("error"); error != message.end()) {
      const auto text = error->is_object() ? error->find("message") : error->end();
      answer.error = text != error->end() && text->is_string() ? text->get<std::string>() : error->dump();
    } else if (const auto result = message.find("result"); result == message.end()) {
      // A missing result counts as an empty object.
      answer.result = nlohmann::json::object();
    } else if (result->is_object()) {
      answer.result = std::move(*result);
    } else {
      // Every result is an object: the answer fails its command rather than leave it waiting.
      answer.error = "the answer's result is no object";
    }
    on_answer(answer);
    return true;
  }
  const auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return false;
  static const nlohmann::json kNoParams = nlohmann::json::object();
  const auto params = message.find("params");
  if (params != message.end() && !params->is_object()) return false;
  const auto session = message.find("sessionId");
  // A sessionId that is no string is passed as empty, as if the browser itself sent the event.
  on_event_(method->get<std::string>(), params != message.end() ? *params : kNoParams,
            session != message.end() && session->is_string() ? session->get<std::string>() : std::string());
  return true;
}

}  // namespace lorvex::host
