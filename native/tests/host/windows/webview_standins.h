#pragma once
// Stand-ins for the WebView2 engine: environment, controller, web view,
// settings and event arguments that implement the SDK's own COM interfaces,
// record what the window set and fire the events the window handles. The
// engine's completions arrive through the thread's message queue, as the real
// engine's do. As the runtime documents it: `Close` is synchronous, raises no
// page event and releases every event handler, after which most methods fail;
// a browser process that exits moves the controller (and its environment) to
// that closed state, and the app has to make new ones. The interfaces are
// built in their C form in one file of their own; this header shows none of
// them.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lorvex::standin {

// What a WebResourceRequested handler gave as the response.
struct Response {
  bool given = false;
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

struct Request {
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // nothing: the request has no content stream
};

struct NavigationOutcome {
  bool cancelled = false;
};
struct NewWindowOutcome {
  bool handled = false;
};

struct DownloadOutcome {
  bool cancelled = false;
  bool handled = false;  // the engine's download UI left out
};

struct EngineFailures {
  HRESULT environment_returns = S_OK;    // what the loader's call itself returns
  HRESULT environment_completes = S_OK;  // what its completion reports
  HRESULT controller_completes = S_OK;
  HRESULT script_completes = S_OK;
  HRESULT request_readable = S_OK;    // what a request's get_Uri reports
  HRESULT response_with_body = S_OK;  // what CreateWebResourceResponse reports when given content
};

// The kinds of a process failure, numbered as the SDK numbers them.
enum class ProcessFailure : int {
  kBrowserExited = 0,
  kRendererExited = 1,
  kRendererUnresponsive = 2,
  kFrameRendererExited = 3,
  kGpuExited = 6,
};

class Engine {
 public:
  using Failures = EngineFailures;
  Engine() : Engine(Failures{}) {}
  explicit Engine(Failures failures);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // In place of CreateCoreWebView2EnvironmentWithOptions; the arguments are
  // the SDK's interfaces, passed through untyped.
  HRESULT create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, void* options, void* done);

  // In order: "environment", "controller", "filter <uri> <context>", "script",
  // "script added", "navigate <uri>", "visible <0|1>", "focus", "close", ...
  const std::vector<std::string>& journal() const;
  // Every setting the window put, by its property name: "IsScriptEnabled" -> "1".
  const std::map<std::string, std::string>& settings() const;
  // What the environment's options said, by property name.
  const std::map<std::string, std::string>& options() const;
  std::optional<std::wstring> browser_folder() const;
  std::wstring user_data_folder() const;
  const std::vector<std::string>& scripts() const;
  HWND parent() const;
  RECT bounds() const;
  bool navigated() const;
  bool has_handlers() const;
  // The page the top frame shows, as get_Source reports it.
  void set_source(std::string uri);

  // Fires WebResourceRequested now.
  Response request(const Request& request);
  // Fires it from the message queue, after `delay_ms` when given; `out` is filled then.
  void post_request(Request request, std::shared_ptr<Response> out, DWORD delay_ms = 0);
  NavigationOutcome navigation_starting(const std::string& uri, bool user_initiated);
  NewWindowOutcome new_window_requested(const std::string& uri, bool user_initiated);
  DownloadOutcome download_starting(const std::string& uri);
  // The state the handler gave, as the SDK numbers it (0 default: the engine's prompt).
  int permission_requested(int kind, const std::string& uri);
  // Fires ProcessFailed now. A browser process that exits closes the controller first.
  void process_failed(ProcessFailure kind, int reason = 0, int exit_code = 0);
  // What the page does when the web view is shown or hidden (its visibilitychange).
  void on_visibility(std::function<void(bool visible)> page);
  // The controller the window has now is closed (or there is none).
  bool closed() const;
  // Calls the window made on a closed controller, web view or environment.
  int calls_after_close() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the thread's messages until `done` or `timeout_ms`; whether `done`.
bool pump_until(const std::function<bool()>& done, DWORD timeout_ms = 10000);

}  // namespace lorvex::standin
