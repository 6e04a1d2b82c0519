#pragma once
// The desktop shell on Qt 6 WebEngine (Widgets): the event loop, the logging
// plug-in's set-up, and at the loop's first turn the window "main" showing the
// compiled-in page on lorvex://localhost with __HOST__ injected.
#include <memory>
#include <string>

#include "lib/bridge.h"
#include "lib/startup.h"

class QApplication;
class QWebEngineProfile;
class QWebEngineView;

namespace lorvex::host {

class CallServer;
class HostPage;
class PageSchemeHandler;

class QtShell final : public HostShell {
 public:
  QtShell();
  ~QtShell() override;
  Result<void> build(HostBuilder& builder, ApplicationContext context) override;
  int run() override;

 private:
  Result<void> create_main_window();
  void open_link(std::string_view url);
  void tear_down();

  HostBuilder builder_;
  ApplicationContext context_;
  std::unique_ptr<AppHandle> handle_;
  std::unique_ptr<QApplication> app_;
  QWebEngineProfile* profile_ = nullptr;
  PageSchemeHandler* scheme_handler_ = nullptr;
  HostPage* page_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  CallServer* call_server_ = nullptr;
  QWebEngineView* view_ = nullptr;
};

}  // namespace lorvex::host
