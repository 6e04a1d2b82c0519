#include "host/windows/webview_window.h"

#include <shlwapi.h>

#include <algorithm>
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

template <class F>
F system_function(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  return handle ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name))) : nullptr;
}

UINT system_dpi() {
  if (auto get = system_function<UINT(WINAPI*)()>(L"user32.dll", "GetDpiForSystem")) return get();
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

UINT window_dpi(HWND window) {
  if (auto get = system_function<UINT(WINAPI*)(HWND)>(L"user32.dll", "GetDpiForWindow")) {
    if (const UINT dpi = get(window)) return dpi;
  }
  return system_dpi();
}

// The outer size whose client area is width x height logical pixels at `dpi`.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), kDefaultDpi), MulDiv(height, static_cast<int>(dpi), kDefaultDpi)};
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  if (auto adjust = system_function<Adjust>(L"user32.dll", "AdjustWindowRectExForDpi")) {
    adjust(&rect, style, FALSE, 0, dpi);
  } else {
    AdjustWindowRectEx(&rect, style, FALSE, 0);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}


bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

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
  char buffer[64 * 1024];
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->Read(buffer, sizeof buffer, &got);
    if (FAILED(result)) return false;
    out.append(buffer, got);
    if (out.size() > limit) return true;
    if (result == S_FALSE || got == 0) return true;
  }
}

}  // namespace

std::string hresult_text(HRESULT result) {
  const auto code = static_cast<unsigned long>(result);
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return windows_platform::system_error_text(HRESULT_CODE(result));
  return windows_platform::system_error_text(code);
}

WebViewWindow::WebViewWindow(WebViewWindowSettings settings, WebViewWindowServices services)
    : settings_(std::move(settings)), services_(std::move(services)) {}

WebViewWindow::~WebViewWindow() {
  quit_on_destroy_ = false;
  if (window_) DestroyWindow(window_);
  if (controller_) controller_->Close();
}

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
  if (FAILED(result)) failed("the web view's environment", result);
}

int WebViewWindow::run_message_loop() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) {
      log_record(LogLevel::Error, kWindowTarget, "the event loop failed: " + windows_platform::system_error_text(GetLastError()));
      return 1;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::string WebViewWindow::page_origin() const {
  if (!web_view_) return {};
  LPWSTR source = nullptr;
  if (FAILED(web_view_->get_Source(&source))) return {};
  return origin_of(com::take_string(source));
}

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
  if (failed_) return;
  failed_ = true;
  const std::string message = "failed to set up the window " + settings_.label + ": " + what + ": " + hresult_text(result);
  log_record(LogLevel::Error, kWebViewTarget, message);
  services_.fail(message);
}

void WebViewWindow::environment_ready(HRESULT result, ICoreWebView2Environment* environment) {
  if (failed_) return;
  if (FAILED(result) || !environment) return failed("the web view's environment", FAILED(result) ? result : E_POINTER);
  environment_ = com::Ptr<ICoreWebView2Environment>::share(environment);
  if (!create_window()) return;
  auto done = com::handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this](HRESULT result, ICoreWebView2Controller* controller) {
        controller_ready(result, controller);
        return S_OK;
      });
  const HRESULT created = environment_->CreateCoreWebView2Controller(window_, done.get());
  if (FAILED(created)) failed("the web view", created);
}

bool WebViewWindow::create_window() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  if (!GetClassInfoExW(instance, kWindowClass, &window_class)) {
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class)) {
      failed("the window", HRESULT_FROM_WIN32(GetLastError()));
      return false;
    }
  }
  constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;  // frame, title bar, resizable, minimize and maximize
  const SIZE size = outer_size(settings_.width, settings_.height, kStyle, system_dpi());
  const std::wstring title = com::wide(settings_.title);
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
  if (failed_ || !window_) return;
  if (FAILED(result) || !controller) return failed("the web view", FAILED(result) ? result : E_POINTER);
  controller_ = com::Ptr<ICoreWebView2Controller>::share(controller);
  if (const HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got) || !web_view_)
    return failed("the web view", FAILED(got) ? got : E_POINTER);
  if (!apply_settings() || !add_handlers()) return;
  fit_to_client();
  controller_->put_IsVisible(TRUE);
  if (GetFocus() == window_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);

  // The page comes only once the script is in, so that its first script sees __HOST__.
  auto done = com::handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [this](HRESULT result, LPCWSTR) {
        script_added(result);
        return S_OK;
      });
  const std::wstring script = com::wide(settings_.script);
  if (const HRESULT added = web_view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), done.get()); FAILED(added))
    failed("the page-side script", added);
}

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
  if (FAILED(result)) failed("the web view's event handlers", result);
  return SUCCEEDED(result);
}

void WebViewWindow::script_added(HRESULT result) {
  if (failed_ || !web_view_) return;
  if (FAILED(result)) return failed("the page-side script", result);
  const std::wstring address = com::wide(settings_.origin + "/" + settings_.page);
  if (const HRESULT navigated = web_view_->Navigate(address.c_str()); FAILED(navigated)) failed("the page", navigated);
}

void WebViewWindow::fit_to_client() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

HRESULT WebViewWindow::respond(ICoreWebView2WebResourceRequestedEventArgs* args, int status, std::string_view reason,
                               std::string_view content_type, const void* body, std::size_t size) {
  if (!environment_) return E_UNEXPECTED;
  com::Ptr<IStream> content;
  if (size > 0) {
    if (size > UINT_MAX) return E_OUTOFMEMORY;
    content = com::Ptr<IStream>::adopt(SHCreateMemStream(static_cast<const BYTE*>(body), static_cast<UINT>(size)));
    if (!content) return E_OUTOFMEMORY;
  }
  const std::wstring headers = content_type.empty() ? std::wstring() : com::wide("Content-Type: " + std::string(content_type));
  const std::wstring phrase = com::wide(reason);
  com::Ptr<ICoreWebView2WebResourceResponse> response;
  HRESULT result = environment_->CreateWebResourceResponse(content.get(), status, phrase.c_str(), headers.c_str(),
                                                           response.put());
  if (SUCCEEDED(result)) result = args->put_Response(response.get());
  if (FAILED(result)) log_record(LogLevel::Error, kWebViewTarget, "a response could not be given: " + hresult_text(result));
  return result;
}

HRESULT WebViewWindow::on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  LPWSTR raw_uri = nullptr;
  if (FAILED(request->get_Uri(&raw_uri))) return S_OK;
  const std::string uri = com::take_string(raw_uri);
  // Other origins are the web view's own business.
  if (origin_of(uri) != settings_.origin) return S_OK;
  LPWSTR raw_method = nullptr;
  const std::string method = SUCCEEDED(request->get_Method(&raw_method)) ? com::take_string(raw_method) : std::string();
  const auto parts = split_url(uri);
  const std::string path = parts ? parts->path : std::string();
  if (method == "POST" && path == settings_.call_path) return answer_call(request.get(), args);

  const auto page = serve_page(*services_.pages, path);
  if (!page) return respond(args, 404, "Not Found", "", nullptr, 0);
  return respond(args, 200, "OK", page_content_type(page->key), page->body.data(), page->body.size());
}

HRESULT WebViewWindow::answer_call(ICoreWebView2WebResourceRequest* request,
                                   ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2HttpRequestHeaders> headers;
  request->get_Headers(headers.put());
  bool has_token = false, has_origin = false;
  const std::string token = header(headers.get(), kCallTokenHeader, has_token);
  const std::string origin = header(headers.get(), L"Origin", has_origin);
  // Only the own top frame's script holds the token; a request another page sent names its own origin.
  if (!has_token || !same_secret(token, settings_.call_token) || (has_origin && origin != settings_.origin))
    return respond(args, 403, "Forbidden", "", nullptr, 0);

  com::Ptr<IStream> content;
  std::string frame;
  if (FAILED(request->get_Content(content.put())) || !content || !read_body(content.get(), settings_.max_frame, frame))
    return respond(args, 400, "Bad Request", "", nullptr, 0);
  if (frame.size() > settings_.max_frame) return respond(args, 413, "Content Too Large", "", nullptr, 0);

  // The call runs to its end before anything else of the window: a close
  // that arrives meanwhile waits for it.
  in_call_ = true;
  std::string reply;
  try {
    reply = services_.answer(frame);
  } catch (...) {
    in_call_ = false;
    throw;
  }
  in_call_ = false;
  const HRESULT result = reply.empty() ? respond(args, 204, "No Content", "", nullptr, 0)
                                       : respond(args, 200, "OK", "application/octet-stream", reply.data(), reply.size());
  if (close_waiting_ && window_) {
    close_waiting_ = false;
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }
  return result;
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
  if (FAILED(args->get_IsUserInitiated(&by_user)) || !by_user) return S_OK;
  LPWSTR raw = nullptr;
  if (FAILED(args->get_Uri(&raw))) return S_OK;
  post([this, url = com::take_string(raw)] { services_.open_link(url); });
  return S_OK;
}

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
      const RECT* suggested = reinterpret_cast<const RECT*>(l);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kRunPosted:
      if (!posted_.empty()) {
        const std::function<void()> work = std::move(posted_.front());
        posted_.pop_front();
        work();
      }
      return 0;
    case WM_CLOSE:
      if (in_call_) {
        close_waiting_ = true;
        return 0;
      }
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (controller_) controller_->Close();
      web_view_.reset();
      controller_.reset();
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      if (quit_on_destroy_) PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (auto set = system_function<SetContext>(L"user32.dll", "SetProcessDpiAwarenessContext")) {
    if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
  }
  if (auto set = system_function<BOOL(WINAPI*)()>(L"user32.dll", "SetProcessDPIAware")) set();
}

}  // namespace lorvex::host
