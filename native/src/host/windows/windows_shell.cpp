#include "host/windows/windows_shell.h"

#include <cstdio>
#include <cstdlib>

#include "platform/windows/windows_platform.h"

namespace lorvex::host {

Result<void> WindowsShell::build(HostBuilder& builder, ApplicationContext context) {
  builder_ = std::move(builder);
  context_ = std::move(context);
  const Configuration& config = *context_.configuration;
  handle_ = make_windows_app_handle(std::string(config.app_identifier));
  // The logging plug-in, last before any window.
  return set_up_log_plugin(builder_, *handle_, context_);
}

int WindowsShell::run() {
  // The first turn of the event loop would create the window "main" with its web view.
  std::fputs(kNoWebView, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kStartupFailureStatus);
}

}  // namespace lorvex::host
