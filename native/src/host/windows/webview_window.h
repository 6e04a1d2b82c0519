#pragma once
// The window "main" and its WebView2 web view. The environment comes first (no
// window appears when the runtime is missing), then the window, the controller
// in it, the web view's settings, the page-side script and, once the script is
// in, the page. Requests to the program's own origin are answered from the
// page-file table; a POST to the call path carries one call frame and is
// answered with its reply frame, on the main thread, in the order the requests
// arrive. Everything talks to the engine through the SDK's COM interfaces only,
// so tests can hand the window stand-ins for them.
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
};

struct WebViewWindowServices {
  CreateEnvironment create_environment;
  const PageFileTable* pages = nullptr;
  // One call frame in, its reply frame out (empty: no reply).
  std::function<std::string(std::string_view frame)> answer;
  // A link the page asked to open, from a new-window request the user's click
  // made; called from the window's messages once the engine's event has returned.
  std::function<void(std::string_view url)> open_link;
  // A set-up that failed: the message names it. The program ends with 101.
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
  void fit_to_client();

  HRESULT on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_navigation(ICoreWebView2NavigationStartingEventArgs* args);
  HRESULT on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT answer_call(ICoreWebView2WebResourceRequest* request, ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
                  std::string_view content_type, const void* body, std::size_t size);

  WebViewWindowSettings settings_;
  WebViewWindowServices services_;
  HWND window_ = nullptr;
  com::Ptr<ICoreWebView2Environment> environment_;
  com::Ptr<ICoreWebView2Controller> controller_;
  com::Ptr<ICoreWebView2> web_view_;
  std::deque<std::function<void()>> posted_;
  bool in_call_ = false;
  bool close_waiting_ = false;
  bool failed_ = false;
  bool quit_on_destroy_ = true;
};

// Logical pixels scale with each monitor: once, before any window.
void become_dpi_aware();

// "<the system's message> (os error N)" for an HRESULT; one of the Win32
// facility is the Win32 error it carries.
std::string hresult_text(HRESULT result);

}  // namespace lorvex::host
