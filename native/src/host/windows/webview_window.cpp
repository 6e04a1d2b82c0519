/*
 * Hosts the program's page in one top-level window through the WebView2 engine. start asks for an
 * environment; environment_ready makes the window if there is none and asks for a controller;
 * controller_ready applies settings and handlers and adds the page-side script, and script_added
 * navigates only once that script is in. Requests to the program's origin are answered from the
 * page store, except POSTs to the call path, which must pass a token check before services_.answer
 * runs. A browser-process exit drops the engine objects and rebuilds them through a posted
 * message, and closing hides the window, then waits on a timer for requests to go quiet before
 * destroying it. Engine callbacks, posted work and timer ticks all arrive through the window
 * thread's message loop, which is how they share the members without locks.
 */
#include "host/windows/webview_window.h"

#include <shlwapi.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "host/windows/environment_options.h"
#include "lib/bridge.h"
#include "lib/link_rules.h"
#include "lib/url_parts.h"
#include "lib/logging.h"
#include "platform/windows/windows_services.h"

namespace lorvex::host {
namespace {

constexpr char kWindowTarget[] = "lorvex::host::windows::window";
constexpr char kWebViewTarget[] = "lorvex::host::windows::webview";
constexpr wchar_t kWindowClass[] = L"LorvexWindow";
constexpr UINT kDefaultDpi = 96;
// Each work item of post() is run by one such message.
constexpr UINT kRunPosted = WM_APP + 0x105;
// Posted when the browser process ended, to make the web view again outside the engine's event.
constexpr UINT kMakeAgainMessage = WM_APP + 1;
// Timer id of the closing wait; each tick re-runs close_when_quiet every kCloseTick ms until the
// window goes.
constexpr UINT_PTR kCloseTimer = 1;
constexpr UINT kCloseTick = 50;  // ms
// More browser processes than this ending one after the other, each within
// kBrowserExitSpan of the last, and the web view is not made again.
constexpr int kMaxBrowserExits = 3;
// Ten minutes in milliseconds, the unit of GetTickCount64 differences it is compared with.
constexpr std::uint64_t kBrowserExitSpan = 10 * 60 * 1000;
// The engine repeats its report every few seconds while the renderer hangs;
// the page is loaded again once it has said so this often in a row.
constexpr int kUnresponsiveReportsToReload = 3;
// Fifteen seconds: a report that comes later than this after the previous one starts the count
// again.
constexpr std::uint64_t kUnresponsiveSpan = 15 * 1000;

// Looks the function up in a module that is already loaded, without loading it; null when either
// is missing, so callers can fall back on an older function.
template <class F>
F system_function(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  return handle ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name))) : nullptr;
}

// Prefers GetDpiForSystem; otherwise reads the screen's horizontal pixels per logical inch, and
// takes 96 when even that gives nothing.
UINT system_dpi() {
  if (auto get = system_function<UINT(WINAPI*)()>(L"user32.dll", "GetDpiForSystem")) return get();
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

UINT window_dpi(HWND window) {
  if (auto get = system_function<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow")) {
    // A zero answer falls through to the system's value.
    if (const UINT dpi = get(window)) return dpi;
  }
  return system_dpi();
}

// The outer size whose client area is width x height logical pixels at `dpi`.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
  // Logical pixels are scaled by dpi/96 with rounding: 800 x 600 at 144 dpi gives a 1200 x 900
  // client before the frame is added around it.
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), kDefaultDpi), MulDiv(height, static_cast<int>(dpi), kDefaultDpi)};
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  if (auto adjust = system_function<Adjust>(L"user32.dll", "AdjustWindowRectExForDpi")) {
    adjust(&rect, style, FALSE, 0, dpi);
  } else {
    // The older call takes no dpi, so the frame is measured without it.
    AdjustWindowRectEx(&rect, style, FALSE, 0);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}


// Every byte is compared wherever the first difference lies, so the time taken depends only on the
// length; differing lengths return at once.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// `present` tells an absent header from an empty one; any failed lookup counts as absent.
std::string header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name, bool& present) {
  present = false;
  if (!headers) return {};
  BOOL contains = FALSE;
  if (FAILED(headers->Contains(name, &contains)) || !contains) return {};
  LPWSTR value = nullptr;
  if (FAILED(headers->GetHeader(name, &value))) return {};
  present = true;
  return com::take_string(value);
}

// At most `limit` + 1 bytes, so that an over-long body shows.
bool read_body(IStream* stream, std::uint64_t limit, std::string& out) {
  // 64 KiB on the stack for each read.
  char buffer[64 * 1024];
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(result)) return false;
    out.append(buffer, got);
    // Reading stops at the first chunk that takes the text past the limit; the caller then sees a
    // size over the limit and refuses the body.
    if (out.size() > limit) return true;
    // S_FALSE or zero bytes marks the stream's end; a short read with S_OK carries on reading.
    if (result == S_FALSE || got == 0) return true;
  }
}

// A missing runtime, as the loader reports it.
bool no_runtime(HRESULT result) {
  return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || result == HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED);
}

// Used only to word log records; kinds outside the list get a generic name, as reason_name below
// does for reasons.
const char* process_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: return "browser process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED: return "renderer process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: return "renderer process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED: return "renderer process of a frame";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED: return "utility process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED: return "sandbox helper process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED: return "GPU process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED: return "plug-in process";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED: return "plug-in broker process";
    default: return "process of an unknown kind";
  }
}

const char* reason_name(COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED: return "unexpected";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE: return "unresponsive";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED: return "terminated";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED: return "crashed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED: return "failed to launch";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY: return "out of memory";
    default: return "a reason of an unknown kind";
  }
}

}  // namespace

// A Win32 error wrapped in an HRESULT is looked up by its plain code, which the system has a
// message for; any other HRESULT is looked up whole.
std::string hresult_text(HRESULT result) {
  const auto code = static_cast<unsigned long>(result);
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return windows_platform::system_error_text(HRESULT_CODE(result));
  return windows_platform::system_error_text(code);
}

WebViewWindow::WebViewWindow(WebViewWindowSettings settings, WebViewWindowServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

// quit_on_destroy_ is cleared first so the WM_DESTROY that DestroyWindow sends posts no quit
// message. WM_DESTROY already closes and drops the controller, so the Close here only runs when
// there was no window to destroy.
WebViewWindow::~WebViewWindow() {
  quit_on_destroy_ = false;
  if (window_) DestroyWindow(window_);
  if (controller_) controller_->Close();
}

// Also called again by make_again after a browser-process exit. The completion handler holds
// `this` raw, so the object must outlive the pending creation; a call that fails at once goes
// through environment_ready too, so one path reports every failure.
void WebViewWindow::start() {
  const com::Ptr<ICoreWebView2EnvironmentOptions> options = make_environment_options();
  auto done = com::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this](HRESULT result, ICoreWebView2Environment* environment) {
        environment_ready(result, environment);
        return S_OK;
      });
  // No browser folder: the runtime installed on the system.
  const HRESULT result = services_.create_environment(nullptr, settings_.user_data_folder.c_str(), options.get(), done.get());
  if (FAILED(result)) environment_ready(result, nullptr);
}

int WebViewWindow::run_message_loop() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW gives 0 for WM_QUIT, whose wParam carries PostQuitMessage's code (0 from
    // WM_DESTROY here), and -1 on error, which ends the loop with 1.
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) {
      log_record(LogLevel::Error, kWindowTarget, "the event loop failed: " + windows_platform::system_error_text(GetLastError()));
      return 1;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Empty while there is no web view yet or when its current address cannot be read.
std::string WebViewWindow::page_origin() const {
  if (!web_view_) return {};
  LPWSTR source = nullptr;
  if (FAILED(web_view_->get_Source(&source))) return {};
  return origin_of(com::take_string(source));
}

// Each item is queued in posted_ and matched by one kRunPosted message, each of which runs the
// oldest item, so items run in order on the window thread after the current event returns. A
// failed post removes the item it just queued, keeping queue and messages one to one; with no
// window nothing is queued.
void WebViewWindow::post(std::function<void()> work) {
  if (!window_) return;
  posted_.push_back(std::move(work));
  if (!PostMessageW(window_, kRunPosted, 0, 0)) {
    posted_.pop_back();
    log_record(LogLevel::Warn, kWindowTarget, "work for after an event was dropped: " +
                                                  windows_platform::system_error_text(GetLastError()));
  }
}

void WebViewWindow::failed(const std::string& what, HRESULT result) {
  failed(what, hresult_text(result));
}

// Only the first failure is logged and passed to services_.fail; any later one returns at once, so
// a chain of callbacks failing after the first is reported once.
void WebViewWindow::failed(const std::string& what, const std::string& why) {
  if (failed_) return;
  failed_ = true;
  const std::string message = "failed to set up the window " + settings_.label + ": " + what + ": " + why;
  log_record(LogLevel::Error, kWebViewTarget, message);
  services_.fail(message);
}

void WebViewWindow::environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
  // Closed meanwhile (while the web view was being made again): nothing more to make.
  if (failed_ || closing_) return;
  // A missing runtime gets its own wording: kRuntimeNeeded, then the system's text.
  if (no_runtime(result)) return failed("the web view's environment", std::string(kRuntimeNeeded) + ": " + hresult_text(result));
  // A success with a null environment is reported as E_POINTER, so the failure still carries a
  // code.
  if (FAILED(result) || !environment) return failed("the web view's environment", FAILED(result) ? result : E_POINTER);
  environment_ = com::Ptr<ICoreWebView2Environment>::share(environment);
  // Made again after its browser process ended, the web view goes into the window it had.
  if (!window_ && !create_window()) return;
  auto done = com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT result, ICoreWebView2Controller* controller) {
        controller_ready(result, controller);
        return S_OK;
      });
  // controller_ready checks failed_ and window_ itself, because the window may be destroyed before
  // the engine answers.
  const HRESULT created = environment_->CreateCoreWebView2Controller(window_, done.get());
  if (FAILED(created)) failed("the web view", created);
}

bool WebViewWindow::create_window() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  // A class already registered, as on a rebuild after a browser-process exit, is reused as it
  // stands.
  if (!GetClassInfoExW(instance, kWindowClass, &window_class)) {
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    // COLOR_WINDOW + 1 is the Win32 form for giving a system colour as a class brush.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class)) {
      failed("the window", HRESULT_FROM_WIN32(GetLastError()));
      return false;
    }
  }
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;  // frame, title bar, resizable, minimize and maximize
  // Sized at the system's DPI first, because the monitor the window lands on is only known once
  // CreateWindowExW has placed it.
  const SIZE size = outer_size(settings_.width, settings_.height, kStyle, system_dpi());
  const std::wstring title = com::wide(settings_.title);
  // `this` goes in as the creation parameter: window_procedure stores it at WM_NCCREATE and sets
  // window_ there, so messages sent during creation already reach handle.
  window_ = CreateWindowExW(0, kWindowClass, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy,
                            nullptr, nullptr, instance, this);
  if (!window_) {
    failed("the window", HRESULT_FROM_WIN32(GetLastError()));
    return false;
  }
  // Placed on a monitor of another scale than the system's: the same logical size there.
  if (const UINT dpi = window_dpi(window_); dpi != system_dpi()) {
    const SIZE there = outer_size(settings_.width, settings_.height, kStyle, dpi);
    SetWindowPos(window_, nullptr, 0, 0, there.cx, there.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(window_, SW_SHOWDEFAULT);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
  return true;
}

void WebViewWindow::controller_ready(HRESULT result, ICoreWebView2Controller* controller) {
  // No window means it was destroyed while the controller was being made.
  if (failed_ || !window_) return;
  if (FAILED(result) || !controller) return failed("the web view", FAILED(result) ? result : E_POINTER);
  controller_ = com::Ptr<ICoreWebView2Controller>::share(controller);
  // get_CoreWebView2 fills web_view_ through put(); success with a null web view counts as
  // E_POINTER.
  if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got) || !web_view_)
    return failed("the web view", FAILED(got) ? got : E_POINTER);
  // Both report their own failure, so this only returns.
  if (!apply_settings() || !add_handlers()) return;
  fit_to_client();
  controller_->put_IsVisible(TRUE);
  // Focus is handed to the page only if the window already has it; otherwise WM_SETFOCUS does it
  // later.
  if (GetFocus() == window_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  // The page comes only once the script is in, so that its first script sees __HOST__.
  auto done = com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [this](HRESULT result, LPCWSTR) {
        script_added(result);
        return S_OK;
      });
  const std::wstring script = com::wide(settings_.script);
  // The page-side script is settings_.script as given; its completion goes to script_added, which
  // starts navigation.
  if (const HRESULT added = web_view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), done.get()); FAILED(added))
    failed("the page-side script", added);
}

// Each step runs only while result is still a success, so the first failing call stops the rest
// and is the one reported. Interfaces the runtime lacks are only logged and leave result
// untouched.
bool WebViewWindow::apply_settings() {
  com::Ptr<ICoreWebView2Settings> settings;
  HRESULT result = web_view_->get_Settings(settings.put());
  if (SUCCEEDED(result) && !settings) result = E_POINTER;
  // No user-agent override, context menus and script dialogs as the engine has them.
  if (SUCCEEDED(result)) result = settings->put_IsScriptEnabled(TRUE);
  if (SUCCEEDED(result)) result = settings->put_AreDevToolsEnabled(FALSE);
  if (SUCCEEDED(result)) result = settings->put_IsZoomControlEnabled(FALSE);  // Ctrl with + - 0 or the wheel
  if (SUCCEEDED(result)) {
    if (auto settings4 = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      result = settings4->put_IsGeneralAutofillEnabled(TRUE);
    } else {
      log_record(LogLevel::Warn, kWebViewTarget, "the web view has no autofill setting; the engine's default stays");
    }
  }
  // Files dropped on the window are the host's, not pages for the web view to open.
  if (SUCCEEDED(result)) {
    if (auto controller4 = controller_.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
      result = controller4->put_AllowExternalDrop(FALSE);
    } else {
      log_record(LogLevel::Warn, kWebViewTarget, "the web view cannot refuse dropped files");
    }
  }
  if (FAILED(result)) failed("the web view's settings", result);
  return SUCCEEDED(result);
}

bool WebViewWindow::add_handlers() {
  EventRegistrationToken token{};
  const std::wstring filter = com::wide(settings_.origin + "/*");
  HRESULT result = web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(result))
    result = web_view_->add_WebResourceRequested(
        com::handler<ICoreWebView2WebResourceRequestedEventHandler>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return on_web_resource(args); })
            .get(),
        &token);
  if (SUCCEEDED(result))
    result = web_view_->add_NavigationStarting(
        com::handler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) { return on_navigation(args); })
            .get(),
        &token);
  if (SUCCEEDED(result))
    result = web_view_->add_NewWindowRequested(
        com::handler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) { return on_new_window(args); })
            .get(),
        &token);
  if (SUCCEEDED(result))
    result = web_view_->add_ProcessFailed(
        com::handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) { return on_process_failed(args); })
            .get(),
        &token);
  // The page asks for no permission; the engine would prompt for each in its own words.
  if (SUCCEEDED(result))
    result = web_view_->add_PermissionRequested(
        com::handler<ICoreWebView2PermissionRequestedEventHandler>(
            IID_ICoreWebView2PermissionRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
              // Every permission is denied, whatever kind the page asks for.
              return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            })
            .get(),
        &token);
  // Files reach the disk through the program's writer only; the engine would save with a dialog of its own.
  if (SUCCEEDED(result)) {
    if (auto web_view4 = web_view_.as<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
      result = web_view4->add_DownloadStarting(
          com::handler<ICoreWebView2DownloadStartingEventHandler>(
              IID_ICoreWebView2DownloadStartingEventHandler,
              [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                // Handled keeps the engine's download interface from showing, and Cancel stops the
                // download itself.
                args->put_Handled(TRUE);
                return args->put_Cancel(TRUE);
              })
              .get(),
          &token);
    } else {
      log_record(LogLevel::Warn, kWebViewTarget, "the web view cannot refuse downloads");
    }
  }
  if (FAILED(result)) failed("the web view's event handlers", result);
  return SUCCEEDED(result);
}

// The address is settings_.origin, "/", then settings_.page, so it passes on_navigation's origin
// check whenever origin_of gives settings_.origin back for it.
void WebViewWindow::script_added(HRESULT result) {
  if (failed_ || !web_view_) return;
  if (FAILED(result)) return failed("the page-side script", result);
  const std::wstring address = com::wide(settings_.origin + "/" + settings_.page);
  if (const HRESULT navigated = web_view_->Navigate(address.c_str()); FAILED(navigated)) failed("the page", navigated);
}

void WebViewWindow::fit_to_client() {
  // Minimized, the client area is empty; the page keeps its size (and stays visible).
  if (!controller_ || !window_ || IsIconic(window_)) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

HRESULT WebViewWindow::respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
                               std::string_view content_type, const void* body, std::size_t size) {
  const HRESULT result = give_response(args, status, reason, content_type, body, size);
  // If the wanted response cannot be given, a bare 500 is tried once in its place; a bare 500 that
  // fails is returned as it is, so it is not tried twice.
  if (SUCCEEDED(result) || (status == 500 && size == 0)) return result;
  return give_response(args, 500, "Internal Server Error", "", nullptr, 0);
}

HRESULT WebViewWindow::give_response(ICoreWebView2WebResourceRequestedEventArgs* args, int status,
                                     std::string_view reason, std::string_view content_type, const void* body,
                                     std::size_t size) {
  // Responses are made by the environment, so none can be given once a browser-process exit has
  // reset it.
  if (!environment_) return E_UNEXPECTED;
  com::Ptr<IStream> content;
  HRESULT result = S_OK;
  // SHCreateMemStream takes a UINT size, so a larger body is refused as out of memory.
  if (size > UINT_MAX) result = E_OUTOFMEMORY;
  if (SUCCEEDED(result) && size > 0) {
    // SHCreateMemStream copies the bytes, so `body` need only live for this call; an empty body
    // gets no stream and the response has no content.
    content = com::Ptr<IStream>::adopt(SHCreateMemStream(static_cast<const BYTE*>(body), static_cast<UINT>(size)));
    if (!content) result = E_OUTOFMEMORY;
  }
  // Content-Type is the only header ever sent, and an empty content type sends none.
  const std::wstring headers = content_type.empty() ? std::wstring() : com::wide("Content-Type: " + std::string(content_type));
  const std::wstring phrase = com::wide(reason);
  com::Ptr<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(result))
    result = environment_->CreateWebResourceResponse(content.get(), status, phrase.c_str(), headers.c_str(),
                                                     response.put());
  if (SUCCEEDED(result)) result = args->put_Response(response.get());
  if (FAILED(result)) log_record(LogLevel::Error, kWebViewTarget, "a response could not be given: " + hresult_text(result));
  return result;
}

HRESULT WebViewWindow::on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // Every request, closing or not, moves last_request_, which close_when_quiet measures its quiet
  // time from.
  last_request_ = GetTickCount64();
  // Reflects the latest request: once closing has begun every request sets it, and
  // close_when_quiet then waits for quiet instead of for a first request.
  called_while_closing_ = closing_;
  // The filter lets only the own origin through: a request that cannot be read is one of its.
  com::Ptr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return respond(args, 500, "Internal Server Error", "", nullptr, 0);
  LPWSTR raw_uri = nullptr;
  if (FAILED(request->get_Uri(&raw_uri))) return respond(args, 500, "Internal Server Error", "", nullptr, 0);
  const std::string uri = com::take_string(raw_uri);
  // Other origins are the web view's own business.
  if (origin_of(uri) != settings_.origin) return S_OK;
  LPWSTR raw_method = nullptr;
  const std::string method = SUCCEEDED(request->get_Method(&raw_method)) ? com::take_string(raw_method) : std::string();
  const auto parts = split_url(uri);
  // A URL split_url cannot take gets an empty path, which then goes to the page store like any
  // other.
  const std::string path = parts ? parts->path : std::string();
  // Only a POST to exactly call_path is a call; a GET to it is looked up as a page.
  if (method == "POST" && path == settings_.call_path) return answer_call(request.get(), args);

  const auto page = serve_page(*services_.pages, path);
  if (!page) return respond(args, 404, "Not Found", "", nullptr, 0);
  return respond(args, 200, "OK", page_content_type(page->key), page->body.data(), page->body.size());
}

HRESULT WebViewWindow::answer_call(ICoreWebView2WebResourceRequest* request,
                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2HttpRequestHeaders> headers;
  // If this fails, headers stays null, which header() treats as no headers, so the token check
  // below refuses the call.
  request->get_Headers(headers.put());
  bool has_token = false, has_origin = false;
  const std::string token = header(headers.get(), kCallTokenHeader, has_token);
  const std::string origin = header(headers.get(), L"Origin", has_origin);
  // Only the own top frame's script holds the token; a request another page sent names its own origin.
  if (!has_token || !same_secret(token, settings_.call_token) || (has_origin && origin != settings_.origin))
    return respond(args, 403, "Forbidden", "", nullptr, 0);

  com::Ptr<IStream> content;
  std::string frame;
  // An Origin header may be missing, but when present it must equal settings_.origin exactly. A
  // body over max_frame is only read up to the first chunk past it and is then refused with 413.
  if (FAILED(request->get_Content(content.put())) || !content || !read_body(content.get(), settings_.max_frame, frame))
    return respond(args, 400, "Bad Request", "", nullptr, 0);
  if (frame.size() > settings_.max_frame) return respond(args, 413, "Content Too Large", "", nullptr, 0);

  // The call runs to its end before anything else of the window: a close
  // that arrives meanwhile waits for it.
  in_call_ = true;
  std::string reply;
  bool answered = true;
  try {
    // Exceptions from the answer are caught here so none leaves the engine's callback, and
    // in_call_ is cleared either way.
    reply = services_.answer(frame);
  } catch (const std::exception& error) {
    answered = false;
    log_record(LogLevel::Error, kWebViewTarget, std::string("a call could not be answered: ") + error.what());
  } catch (...) {
    answered = false;
    log_record(LogLevel::Error, kWebViewTarget, "a call could not be answered");
  }
  in_call_ = false;
  // The end of the call counts as the latest request, so the quiet time before a close starts
  // after the answer and not after its arrival.
  last_request_ = GetTickCount64();
  if (!answered) return respond(args, 500, "Internal Server Error", "", nullptr, 0);
  // An empty reply gets a 204 with no body.
  return reply.empty() ? respond(args, 204, "No Content", "", nullptr, 0)
                       : respond(args, 200, "OK", "application/octet-stream", reply.data(), reply.size());
}

HRESULT WebViewWindow::on_navigation(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR raw = nullptr;
  const std::string uri = SUCCEEDED(args->get_Uri(&raw)) ? com::take_string(raw) : std::string();
  // The top frame only ever shows the program's own pages; leaving them opens nothing either.
  if (!top_frame_may_show(uri, settings_.origin)) args->put_Cancel(TRUE);
  return S_OK;
}

HRESULT WebViewWindow::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // No window of the engine's own, ever: the desktop's handler gets what the user's click asked for.
  args->put_Handled(TRUE);
  BOOL by_user = FALSE;
  // Only requests the engine marks as started by the user are passed on; every other one is
  // swallowed, since Handled is already set.
  if (FAILED(args->get_IsUserInitiated(&by_user)) || !by_user) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return S_OK;
  // Going through post, open_link runs after this event handler has returned, on the window
  // thread.
  post([this, url = com::take_string(raw)] { services_.open_link(url); });
  return S_OK;
}

HRESULT WebViewWindow::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
  std::string record = std::string("the web view's ") + process_name(kind);
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
    record += " does not respond";
  } else {
    record += " ended";
    COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
    int exit_code = 0;
    // Reason and exit code come from the second version of the args; without it, or if either read
    // fails, the record has neither.
    auto detail = com::Ptr<ICoreWebView2ProcessFailedEventArgs>::share(args).as<ICoreWebView2ProcessFailedEventArgs2>(
        IID_ICoreWebView2ProcessFailedEventArgs2);
    if (detail && SUCCEEDED(detail->get_Reason(&reason)) && SUCCEEDED(detail->get_ExitCode(&exit_code)))
      record += std::string(": ") + reason_name(reason) + ", exit code " + std::to_string(exit_code);
  }
  const std::uint64_t now = GetTickCount64();
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The controller is closed now: every call on it would fail.
      web_view_.reset();
      controller_.reset();
      environment_.reset();
      // The new web view's renderer is another one: its reports count afresh.
      unresponsive_reports_ = 0;
      // While closing nothing is made again: no message is posted, and close_when_quiet, with
      // controller_ now null, destroys the window on its next tick.
      if (closing_) {
        log_record(LogLevel::Error, kWebViewTarget, record);
        break;
      }
      // Exits more than kBrowserExitSpan after the previous one start the count again; a fourth
      // exit within ten minutes of the third makes 4, more than kMaxBrowserExits, and make_again
      // then fails instead of starting.
      if (now - last_browser_exit_ > kBrowserExitSpan) browser_exits_ = 0;
      last_browser_exit_ = now;
      ++browser_exits_;
      log_record(LogLevel::Error, kWebViewTarget, record + (browser_exits_ <= kMaxBrowserExits ? "; the web view is made again" : ""));
      // Posted so that start runs after the engine's event has returned; it is posted past the
      // limit too, so that make_again reports the failure.
      if (window_) PostMessageW(window_, kMakeAgainMessage, 0, 0);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The engine shows its error page in place of the page.
      log_record(LogLevel::Error, kWebViewTarget, record + "; the page is loaded again");
      unresponsive_reports_ = 0;
      // Reload needs a web view and is skipped while closing.
      if (web_view_ && !closing_) web_view_->Reload();
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      // Reports count only while each comes within kUnresponsiveSpan of the previous one: three
      // reports each 5 s apart reach 3, reload the page and reset the count, while a 20 s gap
      // restarts it at 1.
      if (now - last_unresponsive_ > kUnresponsiveSpan) unresponsive_reports_ = 0;
      last_unresponsive_ = now;
      if (++unresponsive_reports_ < kUnresponsiveReportsToReload) {
        log_record(LogLevel::Warn, kWebViewTarget, record);
        break;
      }
      unresponsive_reports_ = 0;
      log_record(LogLevel::Error, kWebViewTarget, record + "; the page is loaded again");
      if (web_view_ && !closing_) web_view_->Reload();
      break;
    default:
      // The engine makes these again itself, or they touch no page of the program's.
      log_record(LogLevel::Warn, kWebViewTarget, record);
      break;
  }
  return S_OK;
}

// Runs from kMakeAgainMessage. A close begun meanwhile is finished instead of rebuilding, past the
// exit limit the window fails, and otherwise start makes a new environment, whose web view
// environment_ready puts into the existing window.
void WebViewWindow::make_again() {
  if (!window_ || failed_) return;
  if (closing_) return close_when_quiet();
  if (browser_exits_ > kMaxBrowserExits)
    return failed("the web view", "its browser process ended " + std::to_string(browser_exits_) + " times in a row");
  start();
}

// Closing is entered only once; a second WM_CLOSE while closing is ignored.
void WebViewWindow::begin_close() {
  if (closing_ || !window_) return;
  closing_ = true;
  // The page sees itself hidden and saves what it holds; the window goes at once.
  if (controller_) controller_->put_IsVisible(FALSE);
  ShowWindow(window_, SW_HIDE);
  // Counted from here: hiding may wait for the desktop.
  close_began_ = last_request_ = GetTickCount64();
  // Every 50 ms the timer calls close_when_quiet again until that destroys the window.
  SetTimer(window_, kCloseTimer, kCloseTick, nullptr);
  close_when_quiet();
}

// With no request since closing began, the window waits close_first_call_ms for one; once one
// came, it waits until close_quiet_ms pass without another; close_limit_ms caps the whole wait,
// and without a controller it goes at once. A call in progress always defers to the next tick;
// with a quiet time of 200 ms and a request 150 ms ago, the window stays until a tick at least 50
// ms later.
void WebViewWindow::close_when_quiet() {
  if (!window_ || in_call_) return;
  const std::uint64_t now = GetTickCount64();
  const bool quiet = called_while_closing_ ? now - last_request_ >= settings_.close_quiet_ms
                                           : now - close_began_ >= settings_.close_first_call_ms;
  const bool overdue = now - close_began_ >= settings_.close_limit_ms;
  if (controller_ && !quiet && !overdue) return;
  KillTimer(window_, kCloseTimer);
  DestroyWindow(window_);
}

// Before WM_NCCREATE no pointer is stored, so the few messages sent earlier go to DefWindowProcW.
LRESULT CALLBACK WebViewWindow::window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<WebViewWindow*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  auto* self = reinterpret_cast<WebViewWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, w, l);
  return self->handle(message, w, l);
}

LRESULT WebViewWindow::handle(UINT message, WPARAM w, LPARAM l) {
  // Read once before the switch, because WM_DESTROY clears window_ while it still needs the
  // handle.
  HWND window = window_;
  switch (message) {
    case WM_SIZE:
      fit_to_client();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_DPICHANGED: {
      // lParam holds the place and size the system suggests for the new DPI; taking it keeps the
      // window's logical size across monitors.
      const RECT* suggested = reinterpret_cast<const RECT*>(l);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kRunPosted:
      if (!posted_.empty()) {
        // The item is moved out and popped before it runs, so work that calls post queues behind
        // it without touching the one running.
        const std::function<void()> work = std::move(posted_.front());
        posted_.pop_front();
        work();
      }
      return 0;
    case WM_CLOSE:
      begin_close();
      return 0;
    case WM_TIMER:
      if (w == kCloseTimer) close_when_quiet();
      return 0;
    case kMakeAgainMessage:
      make_again();
      return 0;
    case WM_DESTROY:
      // Destroying the window closes the engine's controller and drops the web view and
      // controller; environment_ stays until a browser-process exit or the object's end.
      if (controller_) controller_->Close();
      web_view_.reset();
      controller_.reset();
      // Clearing the pointer sends later messages, such as WM_NCDESTROY, to DefWindowProcW instead
      // of handle.
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      if (quit_on_destroy_) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

// Tries per-monitor awareness first and falls back on system-wide awareness where the newer call
// is missing or refused.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (auto set = system_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  }
  if (auto set = system_function<BOOL(WINAPI*)()>(L"user32.dll", "SetProcessDPIAware")) set();
}

}  // namespace lorvex::host
