#pragma once
// A small DevTools protocol client for the engine's private pipe: messages are
// JSON texts, each followed by one NUL byte. Commands carry an id and, for a
// page's flat session, its session id; the engine answers each id once and
// sends events beside the answers. Nothing here knows the transport or the
// event loop: the shell feeds in what it reads and sends out what it is given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace lorvex::host {

// Cuts a byte stream into NUL-terminated messages.
class MessageFramer {
 public:
  explicit MessageFramer(std::size_t max_message) : max_message_(max_message) {}

  // Appends `bytes`; each message it completes goes to `out`, in order. False
  // when a message grows past the bound: the stream is then out of step.
  bool feed(std::string_view bytes, std::vector<std::string>& out);
  std::size_t partial_size() const { return partial_.size(); }

 private:
  std::size_t max_message_;
  std::string partial_;
};

// The bytes that carry one message: its JSON text, then NUL. Text that is not
// UTF-8 is mended, never sent as it is.
std::string frame_message(const nlohmann::json& message);

class DevToolsClient {
 public:
  // The answer to one command: its result (always an object when there is no
  // error), or the engine's error message.
  struct Answer {
    nlohmann::json result;
    std::optional<std::string> error;
  };
  using AnswerHandler = std::function<void(const Answer&)>;
  using EventHandler =
      std::function<void(const std::string& method, const nlohmann::json& params, const std::string& session)>;
  using Writer = std::function<void(std::string bytes)>;

  DevToolsClient(Writer write, EventHandler on_event) : write_(std::move(write)), on_event_(std::move(on_event)) {}

  // Sends one command; `on_answer` runs when its answer comes (never, when
  // none comes). An empty session addresses the browser itself.
  std::uint64_t send(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                     std::string_view session = {}, AnswerHandler on_answer = {});

  // One message from the engine. False when it is no DevTools message (not a
  // JSON object with an id or a method, or an event whose params are no
  // object); nothing runs for it then.
  bool receive(std::string_view message);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  Writer write_;
  EventHandler on_event_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, AnswerHandler> waiting_;
};

}  // namespace lorvex::host
