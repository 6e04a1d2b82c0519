#pragma once
// The window "main" and its WebView2 web view. The environment comes first (no
// window appears when the runtime is missing), then the window, the controller
// in it, the web view's settings, the page-side script and, once the script is
// in, the page. Requests to the program's own origin are answered from the
// page-file table, every one of them (a 500 where no real answer could be
// made: unanswered, the request would go on to the network); a POST to the
// call path carries one call frame and is answered with its reply frame, on
// the main thread, in the order the requests arrive. The engine downloads
// nothing and grants no permission.
//
// Closing hides the web view first, so that the page sees itself hidden and
// saves what it holds; its calls are answered until they have been quiet for
// a moment (within a bound), and only then is the web view closed, which ends
// its page without a further event. A minimized or covered window keeps its
// web view visible: a hidden page's timers are throttled. A browser process
// that ends takes the web view with it: environment and web view are made
// again (a few times at most); a page whose renderer ended or hangs is loaded
// again.
//
// Everything talks to the engine through the SDK's COM interfaces only, so
// tests can hand the window stand-ins for them.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "WebView2.h"
#include "host/windows/com.h"
#include "lib/page_table.h"

namespace lorvex::host {

// CreateCoreWebView2EnvironmentWithOptions, the SDK loader's or a stand-in.
using CreateEnvironment = std::function<HRESULT(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>;

struct WebViewWindowSettings {
  std::string label;  // "main"
  std::string title;
  int width = 0, height = 0;  // logical pixels: the client area at 96 dots per inch
  std::string origin;         // "http://lorvex.localhost"
  std::string page;           // "index.html"
  std::filesystem::path user_data_folder;
  std::string script;  // the page-side script, added before the first navigation
  std::string call_path;   // "/.host/call"
  std::string call_token;  // the run's token, in the call's token header
  std::uint64_t max_frame = 0;
  // On close: how long the page has for its first call once hidden (the engine
  // must tell it first, and it may encrypt before it saves), how long its calls
  // must then have been quiet, and the most the close waits in all.
  unsigned close_first_call_ms = 1000;
  unsigned close_quiet_ms = 300;
  unsigned close_limit_ms = 3000;
};

struct WebViewWindowServices {
  CreateEnvironment create_environment;
  const PageFileTable* pages = nullptr;
  // One call frame in, its reply frame out (empty: no reply).
  std::function<std::string(std::string_view frame)> answer;
  // A link the page asked to open, from a new-window request the user's click
  // made; called from the window's messages once the engine's event has returned.
  std::function<void(std::string_view url)> open_link;
  // A set-up that failed, or a web view that could not be made again: the
  // message names it. The program ends with 101.
  std::function<void(const std::string& message)> fail;
};

inline constexpr wchar_t kCallTokenHeader[] = L"Lorvex-Call-Token";

class WebViewWindow {
 public:
  WebViewWindow(WebViewWindowSettings settings, WebViewWindowServices services);
  ~WebViewWindow();
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  // Asks for the environment; the rest follows as the engine answers, inside the message loop.
  void start();
  // The GetMessage loop; its status when the window has been closed.
  static int run_message_loop();

  // Runs `work` from the window's own messages, after the engine's event or
  // the call now running has returned: what may show modal dialogs (the
  // desktop's opener) never runs inside an event of the engine. Dropped once
  // the window is gone.
  void post(std::function<void()> work);

  HWND window() const { return window_; }
  // The origin of the page the top frame shows now; empty before the first navigation.
  std::string page_origin() const;
  ICoreWebView2* web_view() const { return web_view_.get(); }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT handle(UINT message, WPARAM w, LPARAM l);

  void environment_ready(HRESULT result, ICoreWebView2Environment* environment);
  bool create_window();
  void controller_ready(HRESULT result, ICoreWebView2Controller* controller);
  bool apply_settings();
  bool add_handlers();
  void script_added(HRESULT result);
  void failed(const std::string& what, HRESULT result);
  void failed(const std::string& what, const std::string& why);
  void fit_to_client();
  void begin_close();
  void close_when_quiet();
  void make_again();

  HRESULT on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  HRESULT answer_call(ICoreWebView2WebResourceRequest* request, ICoreWebView2WebResourceRequestedEventArgs* args);
  // The answer, or where it cannot be made a bodiless 500.
  HRESULT respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
                  std::string_view content_type, const void* body, std::size_t size);
  HRESULT give_response(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
                        std::string_view content_type, const void* body, std::size_t size);

  WebViewWindowSettings settings_;
  WebViewWindowServices services_;
  HWND window_ = nullptr;
  com::Ptr<ICoreWebView2Environment> environment_;
  com::Ptr<ICoreWebView2Controller> controller_;
  com::Ptr<ICoreWebView2> web_view_;
  std::deque<std::function<void()>> posted_;
  bool in_call_ = false;
  bool closing_ = false;
  bool called_while_closing_ = false;
  std::uint64_t close_began_ = 0, last_request_ = 0;  // GetTickCount64
  bool failed_ = false;
  bool quit_on_destroy_ = true;
  // Browser processes that ended in a row, and when the last one did.
  int browser_exits_ = 0;
  std::uint64_t last_browser_exit_ = 0;
  // Unresponsive reports of the page's renderer in a row, and when the last came.
  int unresponsive_reports_ = 0;
  std::uint64_t last_unresponsive_ = 0;
};

// Logical pixels scale with each monitor: once, before any window.
void become_dpi_aware();

// What the window's set-up says of a web view environment that could not be
// made because no runtime is installed.
inline constexpr char kRuntimeNeeded[] = "the WebView2 runtime is needed and none is installed";

// "<the system's message> (os error N)" for an HRESULT; one of the Win32
// facility is the Win32 error it carries.
std::string hresult_text(HRESULT result);

}  // namespace lorvex::host
