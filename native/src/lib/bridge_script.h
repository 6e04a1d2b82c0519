#pragma once
// The page-side script that defines __HOST__.core.invoke before any script of the
// page runs, in the top frame of the program's own origin only. It holds the
// run's token and the way to the host, and nothing else does. Its calls travel
// as binary frames either on a WebSocket to the host's call server or as POST
// requests to a fixed path of the page's own origin, which the shell answers.
#include <cstdint>
#include <string>

namespace lorvex {

enum class BridgeCarrier { kWebSocket, kPost };

struct BridgeScriptSettings {
  std::string origin;       // "<scheme>://<host>" of the program's own pages
  std::string global_name;  // the page-side global, "__HOST__"
  std::string token;        // this run's secret; hex digits only
  std::uint16_t port = 0;   // WebSocket: the call server on 127.0.0.1
  std::uint64_t max_frame = 0;
  BridgeCarrier carrier = BridgeCarrier::kWebSocket;
  std::string call_path{};     // POST: the path of the own origin that takes calls
  std::string token_header{};  // POST: the request header that carries the token
};

std::string bridge_script(const BridgeScriptSettings& settings);

}  // namespace lorvex
