// The stand-ins, built on the C form of the SDK's interfaces: each object is
// its interface's vtable filled slot by slot, every slot the window does not
// use answering E_NOTIMPL. (On x64 one calling convention serves every slot,
// so one function can stand in for any method.) Nothing of this file's view of
// the interfaces leaves it.
#define CINTERFACE
#include "host/windows/webview_standins.h"

#include <objbase.h>
#include <shlwapi.h>

#include <cstring>
#include <deque>
#include <initializer_list>

#include "WebView2.h"
#include "lib/utf8.h"

namespace lorvex::standin {
namespace {

HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

std::string narrow(LPCWSTR text) {
  if (!text) return {};
  const std::wstring_view view(text);
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(view.data()), view.size()));
}

LPWSTR co_string(const std::string& utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((units.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::memcpy(out, units.data(), units.size() * sizeof(wchar_t));
  out[units.size()] = 0;
  return out;
}

std::string read_all(IStream* stream) {
  std::string out;
  if (!stream) return out;
  char buffer[4096];
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->lpVtbl->Read(stream, buffer, sizeof buffer, &got);
    if (FAILED(result)) break;
    out.append(buffer, got);
    if (result == S_FALSE || got == 0) break;
  }
  return out;
}

// One COM object: the interface (its vtable pointer) first, then the vtable,
// then the object's own state. The engine owns every object and frees them
// all at its end, so Release only counts.
template <class I, class V>
struct Object {
  I iface;
  V vtbl;
  LONG refs = 1;
  Engine::Impl* engine = nullptr;
  std::vector<IID> iids;

  Object(Engine::Impl* owner, std::initializer_list<IID> answers) : engine(owner), iids(answers) {
    void** slots = reinterpret_cast<void**>(&vtbl);
    for (std::size_t i = 0; i < sizeof(V) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    vtbl.QueryInterface = [](I* self, REFIID iid, void** out) -> HRESULT {
      if (!out) return E_POINTER;
      auto* object = reinterpret_cast<Object*>(self);
      bool known = IsEqualIID(iid, IID_IUnknown);
      for (const IID& answer : object->iids) known = known || IsEqualIID(iid, answer);
      if (!known) {
        *out = nullptr;
        return E_NOINTERFACE;
      }
      ++object->refs;
      *out = self;
      return S_OK;
    };
    vtbl.AddRef = [](I* self) -> ULONG { return static_cast<ULONG>(++reinterpret_cast<Object*>(self)->refs); };
    vtbl.Release = [](I* self) -> ULONG { return static_cast<ULONG>(--reinterpret_cast<Object*>(self)->refs); };
    iface.lpVtbl = &vtbl;
  }
  template <class Self>
  static Self* of(I* self) {
    return static_cast<Self*>(reinterpret_cast<Object*>(self));
  }
};

struct Settings;
struct Controller;
struct WebView;
struct EnvironmentObject;

}  // namespace

struct Engine::Impl {
  Failures failures;
  std::vector<std::string> journal;
  std::map<std::string, std::string> settings, options;
  std::optional<std::wstring> browser_folder;
  std::wstring user_data_folder;
  std::vector<std::string> scripts;
  HWND parent = nullptr;
  RECT bounds{};
  bool navigated = false;
  std::string source;
  ICoreWebView2WebResourceRequestedEventHandler* on_resource = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;

  EnvironmentObject* environment = nullptr;
  Controller* controller = nullptr;
  WebView* web_view = nullptr;
  Settings* settings_object = nullptr;
  std::vector<std::function<void()>> frees;
  std::deque<std::function<void()>> posted;
  HWND queue_window = nullptr;

  template <class T, class... A>
  T* make(A&&... args) {
    T* made = new T(this, std::forward<A>(args)...);
    frees.push_back([made] { delete made; });
    return made;
  }
  // Later, from the message queue, as the engine delivers its completions and events.
  void post(std::function<void()> work) {
    posted.push_back(std::move(work));
    PostMessageW(queue_window, WM_APP, 0, 0);
  }
  static LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != WM_APP) return DefWindowProcW(window, message, w, l);
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && !self->posted.empty()) {
      auto work = std::move(self->posted.front());
      self->posted.pop_front();
      work();
    }
    return 0;
  }
};

namespace {

using Impl = Engine::Impl;

#define STANDIN_BOOL_SETTING(Vt, name)                                                    \
  vtbl.put_##name = [](Vt * self, BOOL value) -> HRESULT {                                \
    of<Settings>(self)->engine->settings[#name] = value ? "1" : "0";                      \
    return S_OK;                                                                          \
  };                                                                                      \
  vtbl.get_##name = [](Vt * self, BOOL * value) -> HRESULT {                              \
    auto& all = of<Settings>(self)->engine->settings;                                     \
    *value = all.count(#name) ? all[#name] == "1" : of<Settings>(self)->defaults.at(#name); \
    return S_OK;                                                                          \
  };

struct Settings : Object<ICoreWebView2Settings4, ICoreWebView2Settings4Vtbl> {
  // The engine's own defaults, which a get reports until the window puts a value.
  std::map<std::string, BOOL> defaults{{"IsScriptEnabled", TRUE},
                                       {"IsWebMessageEnabled", TRUE},
                                       {"AreDefaultScriptDialogsEnabled", TRUE},
                                       {"IsStatusBarEnabled", TRUE},
                                       {"AreDevToolsEnabled", TRUE},
                                       {"AreDefaultContextMenusEnabled", TRUE},
                                       {"AreHostObjectsAllowed", TRUE},
                                       {"IsZoomControlEnabled", TRUE},
                                       {"IsBuiltInErrorPageEnabled", TRUE},
                                       {"AreBrowserAcceleratorKeysEnabled", TRUE},
                                       {"IsPasswordAutosaveEnabled", FALSE},
                                       {"IsGeneralAutofillEnabled", TRUE}};
  explicit Settings(Impl* owner)
      : Object(owner, {IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                       IID_ICoreWebView2Settings4}) {
    using Vt = ICoreWebView2Settings4;
    STANDIN_BOOL_SETTING(Vt, IsScriptEnabled)
    STANDIN_BOOL_SETTING(Vt, IsWebMessageEnabled)
    STANDIN_BOOL_SETTING(Vt, AreDefaultScriptDialogsEnabled)
    STANDIN_BOOL_SETTING(Vt, IsStatusBarEnabled)
    STANDIN_BOOL_SETTING(Vt, AreDevToolsEnabled)
    STANDIN_BOOL_SETTING(Vt, AreDefaultContextMenusEnabled)
    STANDIN_BOOL_SETTING(Vt, AreHostObjectsAllowed)
    STANDIN_BOOL_SETTING(Vt, IsZoomControlEnabled)
    STANDIN_BOOL_SETTING(Vt, IsBuiltInErrorPageEnabled)
    STANDIN_BOOL_SETTING(Vt, AreBrowserAcceleratorKeysEnabled)
    STANDIN_BOOL_SETTING(Vt, IsPasswordAutosaveEnabled)
    STANDIN_BOOL_SETTING(Vt, IsGeneralAutofillEnabled)
    vtbl.put_UserAgent = [](Vt* self, LPCWSTR value) -> HRESULT {
      of<Settings>(self)->engine->settings["UserAgent"] = narrow(value);
      return S_OK;
    };
    vtbl.get_UserAgent = [](Vt*, LPWSTR* value) -> HRESULT {
      *value = co_string("the engine's own");
      return S_OK;
    };
  }
};

struct Headers : Object<ICoreWebView2HttpRequestHeaders, ICoreWebView2HttpRequestHeadersVtbl> {
  std::vector<std::pair<std::string, std::string>> all;
  Headers(Impl* owner, std::vector<std::pair<std::string, std::string>> headers)
      : Object(owner, {IID_ICoreWebView2HttpRequestHeaders}), all(std::move(headers)) {
    using Vt = ICoreWebView2HttpRequestHeaders;
    vtbl.GetHeader = [](Vt* self, LPCWSTR name, LPWSTR* value) -> HRESULT {
      for (const auto& [key, text] : of<Headers>(self)->all)
        if (lstrcmpiW(utf8_wide(key).c_str(), name) == 0) {
          *value = co_string(text);
          return S_OK;
        }
      *value = nullptr;
      return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    };
    vtbl.Contains = [](Vt* self, LPCWSTR name, BOOL* contains) -> HRESULT {
      *contains = FALSE;
      for (const auto& [key, text] : of<Headers>(self)->all)
        if (lstrcmpiW(utf8_wide(key).c_str(), name) == 0) *contains = TRUE;
      return S_OK;
    };
  }
  static std::wstring utf8_wide(const std::string& text) {
    const std::u16string units = utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
  }
};

struct RequestObject : Object<ICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequestVtbl> {
  Request request;
  Headers* headers;
  IStream* content = nullptr;
  RequestObject(Impl* owner, Request r)
      : Object(owner, {IID_ICoreWebView2WebResourceRequest}), request(std::move(r)),
        headers(owner->make<Headers>(request.headers)) {
    if (request.body)
      content = SHCreateMemStream(reinterpret_cast<const BYTE*>(request.body->data()), static_cast<UINT>(request.body->size()));
    using Vt = ICoreWebView2WebResourceRequest;
    vtbl.get_Uri = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = co_string(of<RequestObject>(self)->request.uri);
      return S_OK;
    };
    vtbl.get_Method = [](Vt* self, LPWSTR* method) -> HRESULT {
      *method = co_string(of<RequestObject>(self)->request.method);
      return S_OK;
    };
    vtbl.get_Content = [](Vt* self, IStream** content) -> HRESULT {
      *content = of<RequestObject>(self)->content;
      if (*content) (*content)->lpVtbl->AddRef(*content);
      return S_OK;
    };
    vtbl.get_Headers = [](Vt* self, ICoreWebView2HttpRequestHeaders** headers) -> HRESULT {
      auto* object = of<RequestObject>(self)->headers;
      ++object->refs;
      *headers = &object->iface;
      return S_OK;
    };
  }
  ~RequestObject() {
    if (content) content->lpVtbl->Release(content);
  }
};

struct ResponseObject : Object<ICoreWebView2WebResourceResponse, ICoreWebView2WebResourceResponseVtbl> {
  Response response;
  explicit ResponseObject(Impl* owner) : Object(owner, {IID_ICoreWebView2WebResourceResponse}) {}
};

struct ResourceArgs : Object<ICoreWebView2WebResourceRequestedEventArgs, ICoreWebView2WebResourceRequestedEventArgsVtbl> {
  RequestObject* request;
  ResponseObject* response = nullptr;
  ResourceArgs(Impl* owner, Request r)
      : Object(owner, {IID_ICoreWebView2WebResourceRequestedEventArgs}), request(owner->make<RequestObject>(std::move(r))) {
    using Vt = ICoreWebView2WebResourceRequestedEventArgs;
    vtbl.get_Request = [](Vt* self, ICoreWebView2WebResourceRequest** request) -> HRESULT {
      auto* object = of<ResourceArgs>(self)->request;
      ++object->refs;
      *request = &object->iface;
      return S_OK;
    };
    vtbl.put_Response = [](Vt* self, ICoreWebView2WebResourceResponse* response) -> HRESULT {
      of<ResourceArgs>(self)->response = reinterpret_cast<ResponseObject*>(response);
      return S_OK;
    };
    vtbl.get_ResourceContext = [](Vt*, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) -> HRESULT {
      *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH;
      return S_OK;
    };
  }
};

struct NavigationArgs : Object<ICoreWebView2NavigationStartingEventArgs, ICoreWebView2NavigationStartingEventArgsVtbl> {
  std::string uri;
  BOOL user = FALSE, cancel = FALSE;
  NavigationArgs(Impl* owner, std::string u, bool by_user)
      : Object(owner, {IID_ICoreWebView2NavigationStartingEventArgs}), uri(std::move(u)), user(by_user) {
    using Vt = ICoreWebView2NavigationStartingEventArgs;
    vtbl.get_Uri = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = co_string(of<NavigationArgs>(self)->uri);
      return S_OK;
    };
    vtbl.get_IsUserInitiated = [](Vt* self, BOOL* user) -> HRESULT {
      *user = of<NavigationArgs>(self)->user;
      return S_OK;
    };
    vtbl.get_IsRedirected = [](Vt*, BOOL* redirected) -> HRESULT {
      *redirected = FALSE;
      return S_OK;
    };
    vtbl.put_Cancel = [](Vt* self, BOOL cancel) -> HRESULT {
      of<NavigationArgs>(self)->cancel = cancel;
      return S_OK;
    };
    vtbl.get_Cancel = [](Vt* self, BOOL* cancel) -> HRESULT {
      *cancel = of<NavigationArgs>(self)->cancel;
      return S_OK;
    };
  }
};

struct NewWindowArgs : Object<ICoreWebView2NewWindowRequestedEventArgs, ICoreWebView2NewWindowRequestedEventArgsVtbl> {
  std::string uri;
  BOOL user = FALSE, handled = FALSE;
  NewWindowArgs(Impl* owner, std::string u, bool by_user)
      : Object(owner, {IID_ICoreWebView2NewWindowRequestedEventArgs}), uri(std::move(u)), user(by_user) {
    using Vt = ICoreWebView2NewWindowRequestedEventArgs;
    vtbl.get_Uri = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = co_string(of<NewWindowArgs>(self)->uri);
      return S_OK;
    };
    vtbl.get_IsUserInitiated = [](Vt* self, BOOL* user) -> HRESULT {
      *user = of<NewWindowArgs>(self)->user;
      return S_OK;
    };
    vtbl.put_Handled = [](Vt* self, BOOL handled) -> HRESULT {
      of<NewWindowArgs>(self)->handled = handled;
      return S_OK;
    };
    vtbl.get_Handled = [](Vt* self, BOOL* handled) -> HRESULT {
      *handled = of<NewWindowArgs>(self)->handled;
      return S_OK;
    };
  }
};

template <class H>
void hold(H*& slot, H* handler) {
  if (handler) handler->lpVtbl->AddRef(handler);
  slot = handler;
}

struct WebView : Object<ICoreWebView2, ICoreWebView2Vtbl> {
  explicit WebView(Impl* owner) : Object(owner, {IID_ICoreWebView2}) {
    using Vt = ICoreWebView2;
    vtbl.get_Settings = [](Vt* self, ICoreWebView2Settings** settings) -> HRESULT {
      Impl* engine = of<WebView>(self)->engine;
      if (!engine->settings_object) engine->settings_object = engine->make<Settings>();
      ++engine->settings_object->refs;
      *settings = reinterpret_cast<ICoreWebView2Settings*>(&engine->settings_object->iface);
      return S_OK;
    };
    vtbl.AddWebResourceRequestedFilter = [](Vt* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      of<WebView>(self)->engine->journal.push_back("filter " + narrow(uri) + " " + std::to_string(context));
      return S_OK;
    };
    vtbl.add_WebResourceRequested = [](Vt* self, ICoreWebView2WebResourceRequestedEventHandler* handler,
                                       EventRegistrationToken* token) -> HRESULT {
      hold(of<WebView>(self)->engine->on_resource, handler);
      token->value = 1;
      return S_OK;
    };
    vtbl.add_NavigationStarting = [](Vt* self, ICoreWebView2NavigationStartingEventHandler* handler,
                                     EventRegistrationToken* token) -> HRESULT {
      hold(of<WebView>(self)->engine->on_navigation, handler);
      token->value = 2;
      return S_OK;
    };
    vtbl.add_NewWindowRequested = [](Vt* self, ICoreWebView2NewWindowRequestedEventHandler* handler,
                                     EventRegistrationToken* token) -> HRESULT {
      hold(of<WebView>(self)->engine->on_new_window, handler);
      token->value = 3;
      return S_OK;
    };
    vtbl.AddScriptToExecuteOnDocumentCreated = [](Vt* self, LPCWSTR script,
                                                  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done)
        -> HRESULT {
      Impl* engine = of<WebView>(self)->engine;
      engine->journal.push_back("script");
      engine->scripts.push_back(narrow(script));
      done->lpVtbl->AddRef(done);
      engine->post([engine, done] {
        engine->journal.push_back("script added");
        done->lpVtbl->Invoke(done, engine->failures.script_completes, L"script-1");
        done->lpVtbl->Release(done);
      });
      return S_OK;
    };
    vtbl.Navigate = [](Vt* self, LPCWSTR uri) -> HRESULT {
      Impl* engine = of<WebView>(self)->engine;
      engine->journal.push_back("navigate " + narrow(uri));
      engine->source = narrow(uri);
      engine->navigated = true;
      return S_OK;
    };
    vtbl.get_Source = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = co_string(of<WebView>(self)->engine->source);
      return S_OK;
    };
  }
};

struct Controller : Object<ICoreWebView2Controller4, ICoreWebView2Controller4Vtbl> {
  explicit Controller(Impl* owner)
      : Object(owner, {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2, IID_ICoreWebView2Controller3,
                       IID_ICoreWebView2Controller4}) {
    using Vt = ICoreWebView2Controller4;
    vtbl.get_CoreWebView2 = [](Vt* self, ICoreWebView2** web_view) -> HRESULT {
      Impl* engine = of<Controller>(self)->engine;
      ++engine->web_view->refs;
      *web_view = &engine->web_view->iface;
      return S_OK;
    };
    vtbl.put_Bounds = [](Vt* self, RECT bounds) -> HRESULT {
      of<Controller>(self)->engine->bounds = bounds;
      return S_OK;
    };
    vtbl.get_Bounds = [](Vt* self, RECT* bounds) -> HRESULT {
      *bounds = of<Controller>(self)->engine->bounds;
      return S_OK;
    };
    vtbl.put_IsVisible = [](Vt* self, BOOL visible) -> HRESULT {
      of<Controller>(self)->engine->journal.push_back(std::string("visible ") + (visible ? "1" : "0"));
      return S_OK;
    };
    vtbl.MoveFocus = [](Vt* self, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
      of<Controller>(self)->engine->journal.push_back("focus");
      return S_OK;
    };
    vtbl.NotifyParentWindowPositionChanged = [](Vt*) -> HRESULT { return S_OK; };
    vtbl.Close = [](Vt* self) -> HRESULT {
      of<Controller>(self)->engine->journal.push_back("close");
      return S_OK;
    };
    vtbl.put_AllowExternalDrop = [](Vt* self, BOOL allow) -> HRESULT {
      of<Controller>(self)->engine->settings["AllowExternalDrop"] = allow ? "1" : "0";
      return S_OK;
    };
  }
};

struct EnvironmentObject : Object<ICoreWebView2Environment, ICoreWebView2EnvironmentVtbl> {
  explicit EnvironmentObject(Impl* owner) : Object(owner, {IID_ICoreWebView2Environment}) {
    using Vt = ICoreWebView2Environment;
    vtbl.CreateCoreWebView2Controller = [](Vt* self, HWND parent,
                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
      Impl* engine = of<EnvironmentObject>(self)->engine;
      engine->parent = parent;
      done->lpVtbl->AddRef(done);
      engine->post([engine, done] {
        engine->journal.push_back("controller");
        const HRESULT result = engine->failures.controller_completes;
        done->lpVtbl->Invoke(done, result,
                             SUCCEEDED(result) ? reinterpret_cast<ICoreWebView2Controller*>(&engine->controller->iface)
                                               : nullptr);
        done->lpVtbl->Release(done);
      });
      return S_OK;
    };
    vtbl.CreateWebResourceResponse = [](Vt* self, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                        ICoreWebView2WebResourceResponse** out) -> HRESULT {
      auto* response = of<EnvironmentObject>(self)->engine->make<ResponseObject>();
      response->response = Response{true, status, narrow(reason), narrow(headers), read_all(content)};
      *out = &response->iface;
      return S_OK;
    };
  }
};

void record_options(Impl* engine, ICoreWebView2EnvironmentOptions* options) {
  if (!options) return;
  LPWSTR text = nullptr;
  const auto take = [&](const char* name) {
    engine->options[name] = narrow(text);
    CoTaskMemFree(text);
    text = nullptr;
  };
  if (SUCCEEDED(options->lpVtbl->get_AdditionalBrowserArguments(options, &text))) take("AdditionalBrowserArguments");
  if (SUCCEEDED(options->lpVtbl->get_Language(options, &text))) take("Language");
  if (SUCCEEDED(options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &text))) take("TargetCompatibleBrowserVersion");
  BOOL flag = FALSE;
  if (SUCCEEDED(options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &flag)))
    engine->options["AllowSingleSignOnUsingOSPrimaryAccount"] = flag ? "1" : "0";
  ICoreWebView2EnvironmentOptions6* options6 = nullptr;
  if (SUCCEEDED(options->lpVtbl->QueryInterface(options, IID_ICoreWebView2EnvironmentOptions6,
                                                reinterpret_cast<void**>(&options6))) &&
      options6) {
    if (SUCCEEDED(options6->lpVtbl->get_AreBrowserExtensionsEnabled(options6, &flag)))
      engine->options["AreBrowserExtensionsEnabled"] = flag ? "1" : "0";
    options6->lpVtbl->Release(options6);
  }
}

constexpr wchar_t kQueueClass[] = L"LorvexStandInQueue";

}  // namespace

Engine::Engine(Failures failures) : impl_(std::make_unique<Impl>()) {
  impl_->failures = failures;
  impl_->environment = impl_->make<EnvironmentObject>();
  impl_->controller = impl_->make<Controller>();
  impl_->web_view = impl_->make<WebView>();
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof queue_class;
  queue_class.lpfnWndProc = Impl::queue_procedure;
  queue_class.hInstance = GetModuleHandleW(nullptr);
  queue_class.lpszClassName = kQueueClass;
  RegisterClassExW(&queue_class);
  impl_->queue_window = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(impl_->queue_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
}

Engine::~Engine() {
  if (impl_->queue_window) DestroyWindow(impl_->queue_window);
  for (auto* handler : {reinterpret_cast<IUnknown*>(impl_->on_resource), reinterpret_cast<IUnknown*>(impl_->on_navigation),
                        reinterpret_cast<IUnknown*>(impl_->on_new_window)})
    if (handler) handler->lpVtbl->Release(handler);
  for (auto& free : impl_->frees) free();
}

HRESULT Engine::create_environment(PCWSTR browser_folder, PCWSTR user_data_folder, void* options, void* done_raw) {
  Impl* engine = impl_.get();
  engine->journal.push_back("environment");
  if (browser_folder) engine->browser_folder = browser_folder;
  engine->user_data_folder = user_data_folder ? user_data_folder : L"";
  record_options(engine, static_cast<ICoreWebView2EnvironmentOptions*>(options));
  if (FAILED(engine->failures.environment_returns)) return engine->failures.environment_returns;
  auto* done = static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(done_raw);
  done->lpVtbl->AddRef(done);
  engine->post([engine, done] {
    const HRESULT result = engine->failures.environment_completes;
    done->lpVtbl->Invoke(done, result, SUCCEEDED(result) ? &engine->environment->iface : nullptr);
    done->lpVtbl->Release(done);
  });
  return S_OK;
}

const std::vector<std::string>& Engine::journal() const { return impl_->journal; }
const std::map<std::string, std::string>& Engine::settings() const { return impl_->settings; }
const std::map<std::string, std::string>& Engine::options() const { return impl_->options; }
std::optional<std::wstring> Engine::browser_folder() const { return impl_->browser_folder; }
std::wstring Engine::user_data_folder() const { return impl_->user_data_folder; }
const std::vector<std::string>& Engine::scripts() const { return impl_->scripts; }
HWND Engine::parent() const { return impl_->parent; }
RECT Engine::bounds() const { return impl_->bounds; }
bool Engine::navigated() const { return impl_->navigated; }
bool Engine::has_handlers() const { return impl_->on_resource && impl_->on_navigation && impl_->on_new_window; }
void Engine::set_source(std::string uri) { impl_->source = std::move(uri); }

Response Engine::request(const Request& request) {
  Impl* engine = impl_.get();
  if (!engine->on_resource) return {};
  auto* args = engine->make<ResourceArgs>(request);
  engine->on_resource->lpVtbl->Invoke(engine->on_resource, &engine->web_view->iface, &args->iface);
  return args->response ? args->response->response : Response{};
}

void Engine::post_request(Request request, std::shared_ptr<Response> out) {
  impl_->post([this, request = std::move(request), out] { *out = this->request(request); });
}

NavigationOutcome Engine::navigation_starting(const std::string& uri, bool user_initiated) {
  Impl* engine = impl_.get();
  if (!engine->on_navigation) return {};
  auto* args = engine->make<NavigationArgs>(uri, user_initiated);
  engine->on_navigation->lpVtbl->Invoke(engine->on_navigation, &engine->web_view->iface, &args->iface);
  return {args->cancel != FALSE};
}

NewWindowOutcome Engine::new_window_requested(const std::string& uri, bool user_initiated) {
  Impl* engine = impl_.get();
  if (!engine->on_new_window) return {};
  auto* args = engine->make<NewWindowArgs>(uri, user_initiated);
  engine->on_new_window->lpVtbl->Invoke(engine->on_new_window, &engine->web_view->iface, &args->iface);
  return {args->handled != FALSE};
}

bool pump_until(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG end = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() > end) return false;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
      if (done()) return true;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

}  // namespace lorvex::standin
