#pragma once
// The native end of __HOST__.core.invoke, the same in every shell: turns one
// call frame of the page into its reply frame. A call is answered only while
// the window shows the program's own origin, and only for the granted commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command_arguments.h"
#include "lib/result.h"
#include "lib/startup.h"

namespace lorvex {

// The origin "<scheme>://<host>[:<port>]" of an address, scheme and host in
// lower case and a scheme's default port left out, as the grant compares it;
// empty for an address without a host (about:, data:, file:).
std::string origin_of(std::string_view url);

inline constexpr const char* kRefusedOrigin = "commands are answered only for the program's own pages";

class Bridge {
 public:
  struct Calls {
    std::function<Result<CommandResult>(std::string_view name, CommandArguments args)> command;
    std::function<void(std::string_view url)> open_link;
    std::function<std::string()> page_origin;  // the origin the window shows now
  };
  Bridge(const AccessGrant* grant, std::string window_label, Calls calls)
      : grant_(grant), window_label_(std::move(window_label)), calls_(std::move(calls)) {}

  // The reply frame; empty when the frame wants none (a link) or names no call.
  std::string answer(std::string_view frame);

 private:
  std::optional<std::string> refusal(const std::string& name) const;

  const AccessGrant* grant_;
  std::string window_label_;
  Calls calls_;
};

}  // namespace lorvex
