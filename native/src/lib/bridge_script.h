#pragma once
// The page-side script that defines __HOST__.core.invoke before any script of the
// page runs, in the top frame of the program's own origin only. It holds the
// run's token and the address of the host's call server, and nothing else does.
#include <cstdint>
#include <string>

namespace lorvex {

struct BridgeScriptSettings {
  std::string origin;       // "<scheme>://<host>" of the program's own pages
  std::string global_name;  // the page-side global, "__HOST__"
  std::string token;        // this run's secret; hex digits only
  std::uint16_t port = 0;   // the call server on 127.0.0.1
  std::uint64_t max_frame = 0;
};

std::string bridge_script(const BridgeScriptSettings& settings);

}  // namespace lorvex
