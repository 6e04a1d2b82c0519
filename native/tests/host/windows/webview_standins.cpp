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
#include <tuple>
#include <type_traits>

#include "WebView2.h"
#include "lib/utf8.h"

namespace lorvex::standin {
namespace {

// Returns E_NOTIMPL whatever its caller passed. Object places it in every vtable slot before
// setting the slots it answers.
HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// Converts a zero-ended UTF-16 string to UTF-8 through utf16_to_utf8_lossy; a null pointer gives
// an empty string.
std::string narrow(LPCWSTR text) {
  if (!text) return {};
  const std::wstring_view view(text);
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(view.data()), view.size()));
}

// Returns a copy allocated with CoTaskMemAlloc, as COM out-strings are, for the caller to free
// with CoTaskMemFree. Returns null when the allocation fails.
LPWSTR co_string(const std::string& utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((units.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::memcpy(out, units.data(), units.size() * sizeof(wchar_t));
  out[units.size()] = 0;
  return out;
}

// Reads the stream in 4 KiB pieces until a failure, S_FALSE or an empty read. What was read before
// a failure is kept, and a null stream gives an empty string.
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
  // iface must stay the first member: the lambdas and of cast the interface pointer straight back
  // to the Object.
  I iface;
  V vtbl;
  // refs starts at 1 and only counts; reaching zero frees nothing.
  LONG refs = 1;
  Engine::Impl* engine = nullptr;
  // The ids QueryInterface answers with this same object, besides IUnknown.
  std::vector<IID> iids;

  // The vtable is filled as an array of pointers, every slot getting not_implemented. Then
  // IUnknown's three slots are set, and each derived constructor overwrites the slots it answers.
  Object(Engine::Impl* owner, std::initializer_list<IID> answers) : engine(owner), iids(answers) {
    void** slots = reinterpret_cast<void**>(&vtbl);
    for (std::size_t i = 0; i < sizeof(V) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
    // Every listed id gets the same pointer. This serves because each numbered version of an
    // interface begins with its predecessor's vtable. Each answer adds a reference.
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

// The state one engine shares across every object it makes. The objects record what the window
// does in it, and the Engine accessors read it back for the tests.
struct Engine::Impl {
  Failures failures;
  // An ordered record of calls and delivered completions, such as "environment", "controller",
  // "filter <uri> <context>", "navigate <uri>" or "visible 1".
  std::vector<std::string> journal;
  // settings holds put values by property name, booleans as "1" or "0". options holds what the
  // environment options object reported.
  std::map<std::string, std::string> settings, options;
  // Left empty when create_environment receives a null folder.
  std::optional<std::wstring> browser_folder;
  std::wstring user_data_folder;
  std::vector<std::string> scripts;
  HWND parent = nullptr;
  RECT bounds{};
  bool navigated = false;
  // The last URI navigated to or set with set_source; get_Source returns it.
  std::string source;
  // One registered handler per event, each holding a reference taken by hold, until
  // release_handlers clears them.
  ICoreWebView2WebResourceRequestedEventHandler* on_resource = nullptr;
  ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
  ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
  ICoreWebView2ProcessFailedEventHandler* on_process_failed = nullptr;
  ICoreWebView2PermissionRequestedEventHandler* on_permission = nullptr;
  ICoreWebView2DownloadStartingEventHandler* on_download = nullptr;
  // Told of visibility changes, always later through the posted queue, never during put_IsVisible.
  std::function<void(bool)> page_visibility;
  // Counts calls made on closed objects; after_close increments it.
  int calls_after_close = 0;

  EnvironmentObject* environment = nullptr;  // the latest; earlier ones are closed
  Controller* controller = nullptr;
  Settings* settings_object = nullptr;
  // A deleter for every object made, run only in the Engine destructor.
  std::vector<std::function<void()>> frees;
  // Work run one item per WM_APP message, oldest first.
  std::deque<std::function<void()>> posted;
  // Work keyed by timer id and run once when that timer fires.
  std::map<UINT_PTR, std::function<void()>> timed;
  UINT_PTR next_timer = 1;
  // A message-only window whose procedure runs the posted and timed work. The work runs only while
  // this thread's messages are dispatched, as pump_until does.
  HWND queue_window = nullptr;

  // The engine owns what it makes, so the pointer stays valid until the engine is destroyed,
  // whatever its refs say.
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
  void post_after(DWORD delay_ms, std::function<void()> work) {
    // Timer ids start at 1 and are never reused within an engine.
    const UINT_PTR id = next_timer++;
    timed[id] = std::move(work);
    SetTimer(queue_window, id, delay_ms, nullptr);
  }
  // Every handler let go, as Close does.
  void release_handlers() {
    // Each slot is nulled before its Release, and empty slots are skipped.
    for (IUnknown** slot : {reinterpret_cast<IUnknown**>(&on_resource), reinterpret_cast<IUnknown**>(&on_navigation),
                            reinterpret_cast<IUnknown**>(&on_new_window), reinterpret_cast<IUnknown**>(&on_process_failed),
                            reinterpret_cast<IUnknown**>(&on_permission), reinterpret_cast<IUnknown**>(&on_download)})
      if (IUnknown* handler = std::exchange(*slot, nullptr)) handler->lpVtbl->Release(handler);
  }
  // The controller, its web view and (for a browser process that exited) the environment closed.
  void close_current(bool with_environment);
  // WM_TIMER runs one-shot work: the timer is killed first, and the work is moved out and erased
  // before running, so work that posts more or sets another timer is not disturbed. WM_APP pops
  // and runs the oldest posted item.
  static LRESULT CALLBACK queue_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_TIMER) {
      auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      KillTimer(window, w);
      // A message arriving with no engine attached, or for a timer with no work, is dropped.
      if (!self) return 0;
      auto found = self->timed.find(w);
      if (found == self->timed.end()) return 0;
      auto work = std::move(found->second);
      self->timed.erase(found);
      work();
      return 0;
    }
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

// The failure the web view runtime returns for calls on closed objects; these objects return it
// too.
constexpr HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// A call on an object the engine has closed: counted, and failed as the runtime fails it.
template <class T>
bool after_close(T* object) {
  if (!object->closed) return false;
  ++object->engine->calls_after_close;
  return true;
}

// Defines put and get for one boolean setting. put stores "1" or "0" under the property's name in
// engine->settings. get reports the stored value, or the default until something is put.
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

// One object answers all four Settings versions; slots these constructors do not set return
// E_NOTIMPL.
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
      // The agent text put is kept in settings.
      of<Settings>(self)->engine->settings["UserAgent"] = narrow(value);
      return S_OK;
    };
    // Returns a fixed text whatever was put.
    vtbl.get_UserAgent = [](Vt*, LPWSTR* value) -> HRESULT {
      *value = co_string("the engine's own");
      return S_OK;
    };
  }
};

// Request headers kept as UTF-8 pairs. Lookups ignore case, and GetHeader returns the first match,
// or ERROR_NOT_FOUND with a null value.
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
  // Widens UTF-8 through UTF-16 units; wchar_t is 16 bits on Windows, so each unit copies as is.
  static std::wstring utf8_wide(const std::string& text) {
    const std::u16string units = utf8_to_utf16(text);
    return std::wstring(units.begin(), units.end());
  }
};

struct RequestObject : Object<ICoreWebView2WebResourceRequest, ICoreWebView2WebResourceRequestVtbl> {
  Request request;
  Headers* headers;
  IStream* content = nullptr;
  // The headers are made through the engine, which owns them. A body, when present, goes into a
  // memory stream that this object releases when it is destroyed.
  RequestObject(Impl* owner, Request r)
      : Object(owner, {IID_ICoreWebView2WebResourceRequest}), request(std::move(r)),
        headers(owner->make<Headers>(request.headers)) {
    if (request.body)
      content = SHCreateMemStream(reinterpret_cast<const BYTE*>(request.body->data()), static_cast<UINT>(request.body->size()));
    using Vt = ICoreWebView2WebResourceRequest;
    vtbl.get_Uri = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = nullptr;
      // When failures.request_readable holds a failure code, it is returned so tests can make the
      // URI unreadable.
      if (FAILED(of<RequestObject>(self)->engine->failures.request_readable))
        return of<RequestObject>(self)->engine->failures.request_readable;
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
  // Filled by CreateWebResourceResponse, then copied out by Engine::request.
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
      // The pointer is kept without AddRef and read as a ResponseObject. That holds only for
      // responses this engine made.
      of<ResourceArgs>(self)->response = reinterpret_cast<ResponseObject*>(response);
      return S_OK;
    };
    // Every request is reported in the fetch context.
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
      // navigation_starting reads this back after the handler returns.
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
      // new_window_requested reads this back after the handler returns.
      of<NewWindowArgs>(self)->handled = handled;
      return S_OK;
    };
    vtbl.get_Handled = [](Vt* self, BOOL* handled) -> HRESULT {
      *handled = of<NewWindowArgs>(self)->handled;
      return S_OK;
    };
  }
};

struct ProcessFailedArgs : Object<ICoreWebView2ProcessFailedEventArgs2, ICoreWebView2ProcessFailedEventArgs2Vtbl> {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason;
  int exit_code;
  // The kind and reason arrive as plain ints and are cast to the runtime's enums.
  ProcessFailedArgs(Impl* owner, int k, int r, int code)
      : Object(owner, {IID_ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs2}),
        kind(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(k)), reason(static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(r)),
        exit_code(code) {
    using Vt = ICoreWebView2ProcessFailedEventArgs2;
    vtbl.get_ProcessFailedKind = [](Vt* self, COREWEBVIEW2_PROCESS_FAILED_KIND* kind) -> HRESULT {
      *kind = of<ProcessFailedArgs>(self)->kind;
      return S_OK;
    };
    vtbl.get_Reason = [](Vt* self, COREWEBVIEW2_PROCESS_FAILED_REASON* reason) -> HRESULT {
      *reason = of<ProcessFailedArgs>(self)->reason;
      return S_OK;
    };
    vtbl.get_ExitCode = [](Vt* self, int* code) -> HRESULT {
      *code = of<ProcessFailedArgs>(self)->exit_code;
      return S_OK;
    };
    vtbl.get_ProcessDescription = [](Vt*, LPWSTR* description) -> HRESULT {
      *description = co_string("");
      return S_OK;
    };
  }
};

struct PermissionArgs : Object<ICoreWebView2PermissionRequestedEventArgs, ICoreWebView2PermissionRequestedEventArgsVtbl> {
  std::string uri;
  COREWEBVIEW2_PERMISSION_KIND kind;
  // Starts at the default state; permission_requested returns whatever the handler put.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  PermissionArgs(Impl* owner, int k, std::string u)
      : Object(owner, {IID_ICoreWebView2PermissionRequestedEventArgs}), uri(std::move(u)),
        kind(static_cast<COREWEBVIEW2_PERMISSION_KIND>(k)) {
    using Vt = ICoreWebView2PermissionRequestedEventArgs;
    vtbl.get_Uri = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = co_string(of<PermissionArgs>(self)->uri);
      return S_OK;
    };
    vtbl.get_PermissionKind = [](Vt* self, COREWEBVIEW2_PERMISSION_KIND* kind) -> HRESULT {
      *kind = of<PermissionArgs>(self)->kind;
      return S_OK;
    };
    vtbl.get_IsUserInitiated = [](Vt*, BOOL* user) -> HRESULT {
      *user = TRUE;
      return S_OK;
    };
    vtbl.get_State = [](Vt* self, COREWEBVIEW2_PERMISSION_STATE* state) -> HRESULT {
      *state = of<PermissionArgs>(self)->state;
      return S_OK;
    };
    vtbl.put_State = [](Vt* self, COREWEBVIEW2_PERMISSION_STATE state) -> HRESULT {
      of<PermissionArgs>(self)->state = state;
      return S_OK;
    };
  }
};

struct DownloadArgs : Object<ICoreWebView2DownloadStartingEventArgs, ICoreWebView2DownloadStartingEventArgsVtbl> {
  std::string uri;
  // download_starting returns both flags exactly as the handler left them.
  BOOL cancel = FALSE, handled = FALSE;
  DownloadArgs(Impl* owner, std::string u) : Object(owner, {IID_ICoreWebView2DownloadStartingEventArgs}), uri(std::move(u)) {
    using Vt = ICoreWebView2DownloadStartingEventArgs;
    vtbl.put_Cancel = [](Vt* self, BOOL cancel) -> HRESULT {
      of<DownloadArgs>(self)->cancel = cancel;
      return S_OK;
    };
    vtbl.get_Cancel = [](Vt* self, BOOL* cancel) -> HRESULT {
      *cancel = of<DownloadArgs>(self)->cancel;
      return S_OK;
    };
    vtbl.put_Handled = [](Vt* self, BOOL handled) -> HRESULT {
      of<DownloadArgs>(self)->handled = handled;
      return S_OK;
    };
    vtbl.get_Handled = [](Vt* self, BOOL* handled) -> HRESULT {
      *handled = of<DownloadArgs>(self)->handled;
      return S_OK;
    };
    vtbl.get_ResultFilePath = [](Vt*, LPWSTR* path) -> HRESULT {
      *path = co_string("C:\\users\\someone\\Downloads\\file.bin");
      return S_OK;
    };
  }
};

// Adds a reference to the new handler and stores it. A null handler stores null.
template <class H>
void hold(H*& slot, H* handler) {
  if (handler) handler->lpVtbl->AddRef(handler);
  slot = handler;
}

// A handler registered on a closed web view is not held: the runtime fails the call.
#define STANDIN_EVENT(name, slot, Handler, number)                                                   \
  vtbl.add_##name = [](Vt * self, Handler * handler, EventRegistrationToken * token) -> HRESULT {     \
    if (after_close(of<WebView>(self))) return kInvalidState;                                       \
    hold(of<WebView>(self)->engine->slot, handler);                                                  \
    token->value = number;                                                                           \
    return S_OK;                                                                                     \
  };

struct WebView : Object<ICoreWebView2_4, ICoreWebView2_4Vtbl> {
  // Set by Controller::Close or close_current. From then on, every guarded call is counted and
  // fails with kInvalidState.
  bool closed = false;
  explicit WebView(Impl* owner)
      : Object(owner, {IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3, IID_ICoreWebView2_4}) {
    using Vt = ICoreWebView2_4;
    vtbl.get_Settings = [](Vt* self, ICoreWebView2Settings** settings) -> HRESULT {
      if (after_close(of<WebView>(self))) return kInvalidState;
      Impl* engine = of<WebView>(self)->engine;
      // Made on the first call and shared by every later web view of the same engine.
      if (!engine->settings_object) engine->settings_object = engine->make<Settings>();
      ++engine->settings_object->refs;
      *settings = reinterpret_cast<ICoreWebView2Settings*>(&engine->settings_object->iface);
      return S_OK;
    };
    vtbl.AddWebResourceRequestedFilter = [](Vt* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
      if (after_close(of<WebView>(self))) return kInvalidState;
      // The resource context is recorded as its numeric value.
      of<WebView>(self)->engine->journal.push_back("filter " + narrow(uri) + " " + std::to_string(context));
      return S_OK;
    };
    // Each event gets a fixed token, numbered 1 to 6.
    STANDIN_EVENT(WebResourceRequested, on_resource, ICoreWebView2WebResourceRequestedEventHandler, 1)
    STANDIN_EVENT(NavigationStarting, on_navigation, ICoreWebView2NavigationStartingEventHandler, 2)
    STANDIN_EVENT(NewWindowRequested, on_new_window, ICoreWebView2NewWindowRequestedEventHandler, 3)
    STANDIN_EVENT(ProcessFailed, on_process_failed, ICoreWebView2ProcessFailedEventHandler, 4)
    STANDIN_EVENT(PermissionRequested, on_permission, ICoreWebView2PermissionRequestedEventHandler, 5)
    STANDIN_EVENT(DownloadStarting, on_download, ICoreWebView2DownloadStartingEventHandler, 6)
    vtbl.AddScriptToExecuteOnDocumentCreated = [](Vt* self, LPCWSTR script,
                                                  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done)
        -> HRESULT {
      // The script is recorded at once. Its completion comes later from the queue, with
      // failures.script_completes as the result and a fixed id, and done is held until then.
      if (after_close(of<WebView>(self))) return kInvalidState;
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
      if (after_close(of<WebView>(self))) return kInvalidState;
      Impl* engine = of<WebView>(self)->engine;
      // Navigate only records the URI and sets the source; no navigation event is raised here.
      engine->journal.push_back("navigate " + narrow(uri));
      engine->source = narrow(uri);
      engine->navigated = true;
      return S_OK;
    };
    vtbl.get_Source = [](Vt* self, LPWSTR* uri) -> HRESULT {
      *uri = nullptr;
      if (after_close(of<WebView>(self))) return kInvalidState;
      *uri = co_string(of<WebView>(self)->engine->source);
      return S_OK;
    };
    vtbl.Reload = [](Vt* self) -> HRESULT {
      if (after_close(of<WebView>(self))) return kInvalidState;
      of<WebView>(self)->engine->journal.push_back("reload");
      return S_OK;
    };
  }
};

struct Controller : Object<ICoreWebView2Controller4, ICoreWebView2Controller4Vtbl> {
  bool closed = false;
  // Each controller makes its own web view when it is constructed.
  WebView* web_view;
  explicit Controller(Impl* owner)
      : Object(owner, {IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2, IID_ICoreWebView2Controller3,
                       IID_ICoreWebView2Controller4}),
        web_view(owner->make<WebView>()) {
    using Vt = ICoreWebView2Controller4;
    vtbl.get_CoreWebView2 = [](Vt* self, ICoreWebView2** web_view) -> HRESULT {
      *web_view = nullptr;
      if (after_close(of<Controller>(self))) return kInvalidState;
      WebView* own = of<Controller>(self)->web_view;
      ++own->refs;
      *web_view = reinterpret_cast<ICoreWebView2*>(&own->iface);
      return S_OK;
    };
    vtbl.put_Bounds = [](Vt* self, RECT bounds) -> HRESULT {
      if (after_close(of<Controller>(self))) return kInvalidState;
      of<Controller>(self)->engine->bounds = bounds;
      return S_OK;
    };
    vtbl.get_Bounds = [](Vt* self, RECT* bounds) -> HRESULT {
      *bounds = of<Controller>(self)->engine->bounds;
      return S_OK;
    };
    vtbl.put_IsVisible = [](Vt* self, BOOL visible) -> HRESULT {
      if (after_close(of<Controller>(self))) return kInvalidState;
      Impl* engine = of<Controller>(self)->engine;
      engine->journal.push_back(std::string("visible ") + (visible ? "1" : "0"));
      // The page learns of it later, from the engine's own queue.
      if (engine->page_visibility) engine->post([engine, visible] {
        // The callback is checked again when the work runs, since on_visibility may have cleared
        // it in the meantime.
        if (engine->page_visibility) engine->page_visibility(visible != FALSE);
      });
      return S_OK;
    };
    vtbl.MoveFocus = [](Vt* self, COREWEBVIEW2_MOVE_FOCUS_REASON) -> HRESULT {
      if (after_close(of<Controller>(self))) return kInvalidState;
      of<Controller>(self)->engine->journal.push_back("focus");
      return S_OK;
    };
    vtbl.NotifyParentWindowPositionChanged = [](Vt* self) -> HRESULT {
      // Nothing is recorded here; the call is only refused once the controller is closed.
      return after_close(of<Controller>(self)) ? kInvalidState : S_OK;
    };
    // Synchronous, no beforeunload or other page event, every handler let go.
    vtbl.Close = [](Vt* self) -> HRESULT {
      // Only the engine's current controller releases the handlers when closed. An older
      // controller is just marked closed, and "close" is journaled even on a repeated Close.
      Controller* controller = of<Controller>(self);
      controller->engine->journal.push_back("close");
      if (controller->engine->controller == controller) controller->engine->close_current(false);
      controller->closed = controller->web_view->closed = true;
      return S_OK;
    };
    vtbl.put_AllowExternalDrop = [](Vt* self, BOOL allow) -> HRESULT {
      if (after_close(of<Controller>(self))) return kInvalidState;
      // Kept among the settings under its property name.
      of<Controller>(self)->engine->settings["AllowExternalDrop"] = allow ? "1" : "0";
      return S_OK;
    };
  }
};

struct EnvironmentObject : Object<ICoreWebView2Environment, ICoreWebView2EnvironmentVtbl> {
  bool closed = false;
  explicit EnvironmentObject(Impl* owner) : Object(owner, {IID_ICoreWebView2Environment}) {
    using Vt = ICoreWebView2Environment;
    vtbl.CreateCoreWebView2Controller = [](Vt* self, HWND parent,
                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) -> HRESULT {
      // The parent is recorded now; the controller itself appears only when the posted completion
      // runs.
      if (after_close(of<EnvironmentObject>(self))) return kInvalidState;
      Impl* engine = of<EnvironmentObject>(self)->engine;
      engine->parent = parent;
      done->lpVtbl->AddRef(done);
      // A controller is made only when failures.controller_completes succeeds. It then becomes
      // engine->controller, while earlier ones remain owned but are no longer current.
      engine->post([engine, done] {
        engine->journal.push_back("controller");
        const HRESULT result = engine->failures.controller_completes;
        if (SUCCEEDED(result)) engine->controller = engine->make<Controller>();
        done->lpVtbl->Invoke(done, result,
                             SUCCEEDED(result) ? reinterpret_cast<ICoreWebView2Controller*>(&engine->controller->iface)
                                               : nullptr);
        done->lpVtbl->Release(done);
      });
      return S_OK;
    };
    vtbl.CreateWebResourceResponse = [](Vt* self, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                        ICoreWebView2WebResourceResponse** out) -> HRESULT {
      *out = nullptr;
      if (after_close(of<EnvironmentObject>(self))) return kInvalidState;
      // Only a response with a body can be made to fail, through failures.response_with_body;
      // bodiless responses always succeed.
      if (content && FAILED(of<EnvironmentObject>(self)->engine->failures.response_with_body))
        return of<EnvironmentObject>(self)->engine->failures.response_with_body;
      auto* response = of<EnvironmentObject>(self)->engine->make<ResponseObject>();
      // The body is read out of the stream now, so the stream itself is not kept.
      response->response = Response{true, status, narrow(reason), narrow(headers), read_all(content)};
      *out = &response->iface;
      return S_OK;
    };
  }
};

// Records each option the window set, read through the options object's own getters. Each string
// is freed after narrowing, and an option whose getter fails is left out. Version 6 is queried
// only for the extensions flag and is released right away.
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

void Impl::close_current(bool with_environment) {
  // The current web view is closed with its controller, and the environment too when asked.
  if (controller) controller->closed = controller->web_view->closed = true;
  if (with_environment && environment) environment->closed = true;
  release_handlers();
}

// The queue window is created at once, so completions can be posted from the first call.
Engine::Engine(Failures failures) : impl_(std::make_unique<Impl>()) {
  impl_->failures = failures;
  WNDCLASSEXW queue_class{};
  queue_class.cbSize = sizeof queue_class;
  queue_class.lpfnWndProc = Impl::queue_procedure;
  queue_class.hInstance = GetModuleHandleW(nullptr);
  queue_class.lpszClassName = kQueueClass;
  // The result is not checked, so a class still registered by an earlier engine in this process is
  // reused.
  RegisterClassExW(&queue_class);
  // HWND_MESSAGE makes a message-only window that is never shown.
  impl_->queue_window = CreateWindowExW(0, kQueueClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
  // queue_procedure finds the engine through this pointer.
  SetWindowLongPtrW(impl_->queue_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl_.get()));
}

Engine::~Engine() {
  // The window is destroyed first, so no queued or timed work runs against objects being freed.
  // The handlers are released next, and every object is deleted last.
  if (impl_->queue_window) DestroyWindow(impl_->queue_window);
  impl_->release_handlers();
  for (auto& free : impl_->frees) free();
}

// Records the folders and options before anything can fail. A failing failures.environment_returns
// is returned at once with no completion posted; otherwise the completion is posted with
// failures.environment_completes.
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
    // Each successful completion makes a new environment object, and engine->environment always
    // points to the latest.
    if (SUCCEEDED(result)) engine->environment = engine->make<EnvironmentObject>();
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
// True only when all six events have a handler.
bool Engine::has_handlers() const {
  return impl_->on_resource && impl_->on_navigation && impl_->on_new_window && impl_->on_process_failed &&
         impl_->on_permission && impl_->on_download;
}
void Engine::set_source(std::string uri) { impl_->source = std::move(uri); }
void Engine::on_visibility(std::function<void(bool)> page) { impl_->page_visibility = std::move(page); }
// True before any controller exists, and after the current one is closed.
bool Engine::closed() const { return !impl_->controller || impl_->controller->closed; }
int Engine::calls_after_close() const { return impl_->calls_after_close; }

namespace {
// Pulls the parameter types out of a method pointer type, so raise can name the args interface
// that a handler's Invoke expects.
template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R(STDMETHODCALLTYPE*)(A...)> {
  using Arguments = std::tuple<A...>;
};
// Raises an event on the web view the window has now; the handler is held for
// the call, as the engine holds it, since the window may close the web view from it.
template <class H, class A>
bool raise(Impl* engine, H* handler, A* args) {
  // Nothing is raised without a handler or before any controller exists. A controller that has
  // been closed still counts.
  if (!handler || !engine->controller) return false;
  handler->lpVtbl->AddRef(handler);
  using Passed = std::remove_pointer_t<std::tuple_element_t<2, typename Signature<decltype(handler->lpVtbl->Invoke)>::Arguments>>;
  handler->lpVtbl->Invoke(handler, reinterpret_cast<ICoreWebView2*>(&engine->controller->web_view->iface),
                          reinterpret_cast<Passed*>(&args->iface));
  handler->lpVtbl->Release(handler);
  return true;
}
}  // namespace

Response Engine::request(const Request& request) {
  Impl* engine = impl_.get();
  auto* args = engine->make<ResourceArgs>(request);
  // With no handler, or when the handler set no response, the result is a default Response.
  if (!raise(engine, engine->on_resource, args)) return {};
  return args->response ? args->response->response : Response{};
}

void Engine::post_request(Request request, std::shared_ptr<Response> out, DWORD delay_ms) {
  // The work captures this, so the engine must outlive it. A delay of 0 uses the posted queue; any
  // other delay uses a timer.
  auto work = [this, request = std::move(request), out] { *out = this->request(request); };
  if (delay_ms == 0) return impl_->post(std::move(work));
  impl_->post_after(delay_ms, std::move(work));
}

NavigationOutcome Engine::navigation_starting(const std::string& uri, bool user_initiated) {
  Impl* engine = impl_.get();
  auto* args = engine->make<NavigationArgs>(uri, user_initiated);
  raise(engine, engine->on_navigation, args);
  return {args->cancel != FALSE};
}

NewWindowOutcome Engine::new_window_requested(const std::string& uri, bool user_initiated) {
  Impl* engine = impl_.get();
  auto* args = engine->make<NewWindowArgs>(uri, user_initiated);
  raise(engine, engine->on_new_window, args);
  return {args->handled != FALSE};
}

DownloadOutcome Engine::download_starting(const std::string& uri) {
  Impl* engine = impl_.get();
  auto* args = engine->make<DownloadArgs>(uri);
  raise(engine, engine->on_download, args);
  return {args->cancel != FALSE, args->handled != FALSE};
}

int Engine::permission_requested(int kind, const std::string& uri) {
  Impl* engine = impl_.get();
  auto* args = engine->make<PermissionArgs>(kind, uri);
  raise(engine, engine->on_permission, args);
  return args->state;
}

void Engine::process_failed(ProcessFailure kind, int reason, int exit_code) {
  Impl* engine = impl_.get();
  auto* args = engine->make<ProcessFailedArgs>(static_cast<int>(kind), reason, exit_code);
  // Read before close_current, because release_handlers nulls the slot.
  ICoreWebView2ProcessFailedEventHandler* handler = engine->on_process_failed;
  if (kind != ProcessFailure::kBrowserExited) {
    raise(engine, handler, args);
    return;
  }
  // The controller is closed already when the app hears of it; the event is its last.
  engine->journal.push_back("browser exited");
  // The handler is held across close_current, which drops the engine's own reference. raise still
  // reaches it, since engine->controller stays set after closing.
  if (handler) handler->lpVtbl->AddRef(handler);
  engine->close_current(true);
  raise(engine, handler, args);
  if (handler) handler->lpVtbl->Release(handler);
}

// Dispatches this thread's messages until done holds or the timeout passes, checking done after
// every message. WM_QUIT is dropped rather than ending the loop. Between rounds it waits up to 20
// ms for new input, and it returns false only on a timeout.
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
