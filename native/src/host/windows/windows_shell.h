#pragma once
// The Windows shell: the logging plug-in's set-up, then at the event loop's
// first turn the window "main" with its WebView2 web view, whose calls reach
// the command handler; the GetMessage loop until the window is closed. A
// program of the graphical subsystem started from the desktop has no standard
// error: a fatal message of the start-up is shown in a message box as well.
#include <memory>

#include "host/windows/webview_window.h"
#include "lib/bridge.h"
#include "lib/startup.h"

namespace lorvex::host {

class WindowsShell final : public HostShell {
 public:
  Result<void> build(HostBuilder& builder, ApplicationContext context) override;
  int run() override;
  void show_fatal(const std::string& message) override;

 private:
  [[noreturn]] void startup_failure(const std::string& message);
  std::string answer(std::string_view frame);
  void open_link(std::string_view url);

  HostBuilder builder_;
  ApplicationContext context_;
  std::unique_ptr<AppHandle> handle_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<WebViewWindow> window_;
};

}  // namespace lorvex::host
