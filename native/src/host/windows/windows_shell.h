#pragma once
// The Windows shell as far as this build goes: the logging plug-in's set-up and
// the platform layer behind the command handler. The system web view is not
// part of it, so at the event loop's first turn the window "main" cannot be
// made: one line on standard error and exit status 101.
#include <memory>

#include "lib/startup.h"

namespace lorvex::host {

inline constexpr const char* kNoWebView = "failed to set up the window main: this build of lorvex has no web view";

class WindowsShell final : public HostShell {
 public:
  Result<void> build(HostBuilder& builder, ApplicationContext context) override;
  int run() override;  // never returns

 private:
  HostBuilder builder_;
  ApplicationContext context_;
  std::unique_ptr<AppHandle> handle_;
};

}  // namespace lorvex::host
