#pragma once
// The desktop shell on the system's Chromium: Qt Core's event loop, the
// logging plug-in's set-up, and at the loop's first turn the window "main" as
// a Chromium app window, driven over its private DevTools pipe. The page comes
// from the compiled-in table on the program's own origin, answered through
// request interception, with __HOST__ added before any script of the page.
#include <QObject>
#include <QString>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/linux/devtools_client.h"
#include "host/linux/engine_log.h"
#include "host/linux/engine_process.h"
#include "host/linux/profile_lock.h"
#include "lib/startup.h"

class QCoreApplication;
class QSocketNotifier;
class QTimer;

namespace lorvex {
class Bridge;
}

namespace lorvex::host {

class CallServer;

// Where the system's Chromium is installed (Debian's chromium package).
inline constexpr const char* kEnginePath = "/usr/bin/chromium";
// Opens the engine's DevTools port on 127.0.0.1 for tests and benchmarks.
inline constexpr const char* kDebuggingPortVariable = "LORVEX_REMOTE_DEBUGGING_PORT";

class ChromiumShell final : public HostShell {
 public:
  ChromiumShell();
  ~ChromiumShell() override;
  Result<void> build(HostBuilder& builder, ApplicationContext context) override;
  int run() override;

 private:
  enum class Stage { kStarting, kRunning, kEnding };

  Result<void> start();
  std::vector<std::string> engine_arguments() const;
  void send(std::string_view method, nlohmann::json params, std::string_view session = {},
            DevToolsClient::AnswerHandler on_answer = {});
  // A set-up command: a refusal ends the start-up.
  void set_up(std::string_view method, nlohmann::json params, std::string_view session = {});
  void navigate_when_ready();
  void event(const std::string& method, const nlohmann::json& params, const std::string& session);
  void attached(const nlohmann::json& params);
  void request_paused(const nlohmann::json& params);
  void top_frame_navigated(const std::string& url);
  void window_open(const nlohmann::json& params);
  void fit_window();
  void resize_window(int inner_width, int inner_height);
  void fit_failed(const std::string& why);
  void open_link(std::string_view url);
  std::string page_origin() const;

  void read_messages();
  void receive(const std::string& message);
  void write_commands();
  void read_output();
  void engine_closed();
  void await_engine_end();
  void finish(int status);
  [[noreturn]] void set_up_failed(const std::string& what);

  HostBuilder builder_;
  ApplicationContext context_;
  std::unique_ptr<AppHandle> handle_;
  std::unique_ptr<QCoreApplication> app_;
  std::filesystem::path profile_;
  ProfileLock lock_;
  std::optional<std::uint16_t> debugging_port_;

  EngineProcess engine_;
  QSocketNotifier* message_notifier_ = nullptr;
  QSocketNotifier* command_notifier_ = nullptr;
  QSocketNotifier* output_notifier_ = nullptr;
  QTimer* set_up_timer_ = nullptr;
  QTimer* end_timer_ = nullptr;
  QSocketNotifier* end_signal_notifier_ = nullptr;
  std::unique_ptr<DevToolsClient> devtools_;
  MessageFramer framer_;
  LineSplitter output_lines_;
  EngineLogFilter engine_log_;
  std::vector<std::string> last_output_;  // the engine's last lines, for a set-up failure's message
  std::string unsent_;

  Stage stage_ = Stage::kStarting;
  int set_up_waiting_ = 0;
  bool navigated_ = false;
  bool fitted_ = false;
  std::string main_target_;
  std::string main_session_;
  std::string top_url_;
  std::set<std::string> refused_windows_;  // new windows, closed before they show anything
  std::string page_url_;                   // the window's page on the own origin
  std::string script_;                     // the page-side script, added before the page loads

  std::unique_ptr<Bridge> bridge_;
  CallServer* call_server_ = nullptr;
};

}  // namespace lorvex::host
