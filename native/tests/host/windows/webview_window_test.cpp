// The window "main" and its web view against stand-ins of the WebView2 engine
// (under wine, on a display): what the window sets, how it serves the page
// origin, carries calls, decides navigations, new windows, downloads and
// permissions, closes, and outlives the engine's processes.
#include "host/windows/webview_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/windows/webview_standins.h"
#include "lib/bridge.h"
#include "lib/call_frame.h"
#include "lib/logging.h"
#include "lib/page_table.h"
#include "platform/windows/windows_services.h"

namespace lorvex::host {
namespace {

using standin::Engine;
using standin::ProcessFailure;
using standin::Request;
using standin::Response;

// The page origin the window is given; every own-origin row below builds its URIs from it, and a
// scheme, port or host that differs from it is treated as another origin.
constexpr char kOrigin[] = "http://lorvex.localhost";
// The call token is 64 characters long; the refusal rows derive a wrong token by changing its
// first character and a prefix by taking its first 32, and each gets 403.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Only a POST to the origin plus this path reaches the call handler; a GET to the same URI is
// served the page like any other path.
constexpr char kCallPath[] = "/.host/call";
// Expected as the one and only script the window adds, and confirmed by the engine before the
// first navigation.
constexpr char kScript[] = "window.__PAGE_SIDE__ = 1;";

// Gives the served body a page file should have: the table entry's brotli data, expanded. A
// missing key and a failed expansion both give an empty string, so in either case only an empty
// response body would match.
std::string expanded(const PageFileTable& table, std::string_view key) {
  const PageFile* file = table.find(key);
  if (!file) return {};
  auto body = expand_page_file(file->brotli);
  return body ? std::string(body->begin(), body->end()) : std::string();
}

// The process's log records, from the first test that looks at them on.
class Records final : public LogStream {
 public:
  // The lambda runs once per process, so every test that calls this shares one Records and one
  // installed logger. When set_up or install_logger fails, the same Records comes back with ready
  // still false; install_logger is only tried after set_up succeeds.
  static Records& installed() {
    static Records* records = [] {
      auto* made = new Records();
      LogFacility::Options options;
      options.out = std::unique_ptr<LogStream>(made);
      // Static, so the facility that owns `made` through its options lives to the end of the
      // process, and the reference returned above stays valid.
      static LogFacility log(std::move(options));
      static windows_platform::WindowsKnownFolders folders;
      static windows_platform::Win32Files files;
      if (!log.set_up(folders, files, "com.lorvex.window-tests", "lorvex") || !install_logger(&log)) return made;
      made->ready = true;
      return made;
    }();
    return *records;
  }
  // Appends under the lock, so text can be added while a test takes it; every write reports
  // Written.
  Outcome write(std::string_view bytes, std::string&) override {
    std::lock_guard hold(lock_);
    text_.append(bytes);
    return Outcome::Written;
  }
  // What was written since the last look.
  std::string take() {
    // Hands over everything gathered so far and leaves the buffer empty, so the next take sees
    // only later records.
    std::lock_guard hold(lock_);
    return std::exchange(text_, {});
  }
  bool ready = false;

 private:
  std::mutex lock_;
  std::string text_;
};

class WebViewWindowTest : public ::testing::Test {
 protected:
  // Makes a fresh engine and window for each call, which lets a test restart with different
  // failures, one table row at a time.
  void start(Engine::Failures failures = {}) {
    // The old window's web view goes before its engine.
    window.reset();
    // Assigning destroys the previous engine, after the window was already reset above.
    engine = std::make_unique<Engine>(failures);
    // close_limit_ms comes from the member, so a test must set it before calling start. max_frame
    // of 1024 is the size a call frame may reach: 1024 bytes is taken, 1025 gets 413.
    WebViewWindowSettings settings{
        .label = "main",
        .title = "Lorvex",
        .width = 800,
        .height = 600,
        .origin = kOrigin,
        .page = "index.html",
        .user_data_folder = L"C:\\users\\someone\\AppData\\Local\\com.lorvex.messenger\\webview",
        .script = kScript,
        .call_path = kCallPath,
        .call_token = kToken,
        .max_frame = 1024,
        .close_first_call_ms = 1000,
        .close_quiet_ms = 300,
        .close_limit_ms = close_limit_ms,
    };
    // Each service reads the fixture's members at the moment it is called, so `engine` is
    // whichever engine is current, and replacing `answer` after start still changes how calls are
    // answered.
    WebViewWindowServices services{
        .create_environment =
            [this](PCWSTR browser, PCWSTR data, ICoreWebView2EnvironmentOptions* options,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
              return engine->create_environment(browser, data, options, done);
            },
        .pages = &pages,
        .answer = [this](std::string_view frame) { return answer(frame); },
        .open_link = [this](std::string_view url) { opened.emplace_back(url); },
        .fail = [this](const std::string& message) { failures_seen.push_back(message); },
    };
    window = std::make_unique<WebViewWindow>(std::move(settings), std::move(services));
    // The environment's completion arrives through the message queue, so nothing is navigated
    // until the thread's messages are pumped.
    window->start();
  }
  void start_and_wait(Engine::Failures failures = {}) {
    start(failures);
    // Waits at most the pump's default of 10 s, stopping early either on navigation or on the
    // first reported failure.
    ASSERT_TRUE(standin::pump_until([&] { return engine->navigated() || !failures_seen.empty(); }))
        << "the window never navigated";
    // The streamed message is only evaluated when the assertion fails, that is when failures_seen
    // is not empty, so front() is never taken on an empty vector.
    ASSERT_TRUE(failures_seen.empty()) << failures_seen.front();
  }

  // A call is a POST whose body is the frame, always present here; the no-body case has to build
  // its Request by hand.
  Request call(std::string frame, std::vector<std::pair<std::string, std::string>> headers) {
    return Request{.method = "POST", .uri = std::string(kOrigin) + kCallPath, .headers = std::move(headers), .body = frame};
  }
  Request own_call(std::string frame) {
    // The two headers a page of the own origin sends: the right token, and an Origin equal to
    // kOrigin.
    return call(std::move(frame), {{"Lorvex-Call-Token", kToken}, {"Origin", kOrigin}});
  }

  // How often the journal holds an entry that begins with `prefix`.
  long journal_count(const std::string& prefix) const {
    // rfind with position 0 tests for a prefix: with "navigate " the count is 1 after the first
    // load and 2 once a web view made again has navigated too.
    const auto& journal = engine->journal();
    return std::count_if(journal.begin(), journal.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
  // The loop until the window is closed, or 77 when it still runs after `limit_ms`.
  static int run_loop_at_most(UINT limit_ms) {
    // A thread timer with no window: when the loop dispatches its WM_TIMER, the procedure posts
    // quit code 77. Zero from the loop therefore means the window ended it within the limit. The
    // timer is killed afterwards so it cannot end a later loop.
    const UINT_PTR timer = SetTimer(nullptr, 0, limit_ms, [](HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(77); });
    const int status = WebViewWindow::run_message_loop();
    KillTimer(nullptr, timer);
    return status;
  }

  // The default of 3000 ms holds unless a test changes it before start.
  unsigned close_limit_ms = 3000;
  // The table the window serves from; `expanded` reads the same table to compute the expected
  // bodies.
  PageFileTable pages = compiled_page_files();
  std::unique_ptr<Engine> engine;
  std::unique_ptr<WebViewWindow> window;
  // frames is filled by the default answer, opened by open_link, and failures_seen by fail, in the
  // order each was called.
  std::vector<std::string> frames, opened, failures_seen;
  // By default a call's reply is its frame backwards.
  std::function<std::string(std::string_view)> answer = [this](std::string_view frame) {
    frames.emplace_back(frame);
    return std::string(frame.rbegin(), frame.rend());
  };
};

TEST_F(WebViewWindowTest, TheEnvironmentUsesTheInstalledRuntimeAndTheLocalUserDataFolder) {
  start_and_wait();
  // No browser folder means the installed runtime is used.
  EXPECT_FALSE(engine->browser_folder()) << "no browser folder of the program's own";
  EXPECT_EQ(engine->user_data_folder(), L"C:\\users\\someone\\AppData\\Local\\com.lorvex.messenger\\webview");
  const std::map<std::string, std::string> options = engine->options();
  EXPECT_EQ(options.at("AreBrowserExtensionsEnabled"), "0");
  EXPECT_EQ(options.at("AdditionalBrowserArguments"), "") << "no extra browser arguments";
  EXPECT_EQ(options.at("Language"), "") << "the system's language";
  EXPECT_EQ(options.at("AllowSingleSignOnUsingOSPrimaryAccount"), "0");
  // Only checked as non-empty, since the value is whatever the SDK states.
  EXPECT_FALSE(options.at("TargetCompatibleBrowserVersion").empty()) << "the SDK's own browser version";
}

TEST_F(WebViewWindowTest, TheWebViewSettingsAreTheConfiguredOnesAndNoOthers) {
  start_and_wait();
  // Everything not in this table keeps the engine's default: no user-agent override among them.
  const std::map<std::string, std::string> expected = {
      {"IsScriptEnabled", "1"},          {"AreDevToolsEnabled", "0"}, {"IsZoomControlEnabled", "0"},
      {"IsGeneralAutofillEnabled", "1"}, {"AllowExternalDrop", "0"},
  };
  // Comparing whole maps also fails when the window put a setting the table leaves out.
  EXPECT_EQ(engine->settings(), expected);
}

TEST_F(WebViewWindowTest, TheWindowIsMainLorvexEightHundredBySixHundredResizableWithTheProgramsIcon) {
  start_and_wait();
  HWND main = window->window();
  ASSERT_TRUE(IsWindow(main));
  EXPECT_EQ(engine->parent(), main) << "the web view lives in the window";
  wchar_t title[64] = {};
  GetWindowTextW(main, title, 64);
  EXPECT_STREQ(title, L"Lorvex");
  const LONG_PTR style = GetWindowLongPtrW(main, GWL_STYLE);
  for (LONG_PTR part : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_VISIBLE})
    EXPECT_EQ(style & part, part) << std::hex << part;
  EXPECT_FALSE(IsZoomed(main));
  const LONG_PTR extended = GetWindowLongPtrW(main, GWL_EXSTYLE);
  EXPECT_EQ(extended & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED), 0);
  RECT client{};
  GetClientRect(main, &client);
  // The client size is the logical size scaled by the display's DPI: at 96 dpi it is 800 wide, and
  // at 144 dpi it is MulDiv(800, 144, 96) = 1200.
  EXPECT_EQ(client.right - client.left, MulDiv(800, GetDeviceCaps(GetDC(main), LOGPIXELSX), 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(600, GetDeviceCaps(GetDC(main), LOGPIXELSY), 96));
  const auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(main, GCLP_HICON));
  EXPECT_NE(icon, nullptr);
  // The class icon must be the one loaded from the program's own module under that resource
  // number.
  EXPECT_EQ(icon, LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512))) << "icon resource 32512";
}

TEST_F(WebViewWindowTest, TheWebViewFillsTheClientAreaAndFollowsItsSize) {
  start_and_wait();
  HWND main = window->window();
  RECT client{};
  GetClientRect(main, &client);
  const RECT first = engine->bounds();
  EXPECT_TRUE(EqualRect(&client, &first));
  // This sets the outer size; the client area is smaller by the frame. The pump that follows,
  // whose predicate never holds, simply runs messages for 100 ms so the resize can reach the web
  // view.
  SetWindowPos(main, nullptr, 0, 0, 1000, 700, SWP_NOMOVE | SWP_NOZORDER);
  standin::pump_until([] { return false; }, 100);
  GetClientRect(main, &client);
  const RECT bounds = engine->bounds();
  EXPECT_TRUE(EqualRect(&client, &bounds)) << bounds.right << "x" << bounds.bottom;
  EXPECT_GT(bounds.right, 800);
}

TEST_F(WebViewWindowTest, ThePageSideScriptIsInBeforeTheFirstNavigation) {
  start_and_wait();
  ASSERT_EQ(engine->scripts(), std::vector<std::string>{kScript});
  const auto& journal = engine->journal();
  // Gives the entry's index, or journal.size() when it is missing, so a missing entry never counts
  // as coming before the navigation.
  const auto at = [&](const std::string& entry) {
    return std::find(journal.begin(), journal.end(), entry) - journal.begin();
  };
  const auto navigate = at(std::string("navigate ") + kOrigin + "/index.html");
  // Checks the navigation is actually present; without this, two missing entries would compare
  // equal.
  ASSERT_LT(navigate, static_cast<long>(journal.size())) << "navigated to the page";
  EXPECT_LT(at("script"), navigate);
  EXPECT_LT(at("script added"), navigate) << "the engine confirmed the script before the page came";
  EXPECT_LT(at(std::string("filter ") + kOrigin + "/* " + std::to_string(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL)),
            navigate)
      << "the origin is served before the page is asked for";
  // Exactly one navigation: the page is not loaded a second time once the script is in.
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const std::string& e) { return e.rfind("navigate", 0) == 0; }),
            1);
}

struct Served {
  const char* uri;
  // With nullptr the request must be left unanswered, so the engine handles it itself.
  const char* key;  // nullptr: not answered, the engine's own request
};

TEST_F(WebViewWindowTest, TheOwnOriginIsServedFromThePageFileTable) {
  start_and_wait();
  // A bare origin, a trailing slash, an unknown path, and even the call path requested by GET all
  // fall back to /index.html; percent-encoded slashes are decoded, and query and fragment are
  // dropped. Another host or the https scheme is left alone.
  const Served rows[] = {
      {"http://lorvex.localhost", "/index.html"},
      {"http://lorvex.localhost/", "/index.html"},
      {"http://lorvex.localhost/index.html", "/index.html"},
      {"http://lorvex.localhost/js%2Fapp.js", "/js/app.js"},
      {"http://lorvex.localhost/js/app.js?v=2#top", "/js/app.js"},
      {"http://lorvex.localhost/style.css/", "/style.css"},
      {"http://lorvex.localhost/index", "/index.html"},
      {"http://lorvex.localhost/nowhere/at/all", "/index.html"},
      {"http://lorvex.localhost/.host/call", "/index.html"},  // a GET is no call
      {"http://elsewhere.example/index.html", nullptr},
      {"https://lorvex.localhost/index.html", nullptr},
  };
  for (const Served& row : rows) {
    // request fires the event synchronously and returns the response the handler gave.
    const Response response = engine->request(Request{.method = "GET", .uri = row.uri, .headers = {}, .body = {}});
    if (!row.key) {
      EXPECT_FALSE(response.given) << row.uri << " is left to the engine";
      continue;
    }
    ASSERT_TRUE(response.given) << row.uri;
    EXPECT_EQ(response.status, 200) << row.uri;
    EXPECT_EQ(response.body, expanded(pages, row.key)) << row.uri;
    // The headers must be exactly one Content-Type line, with no other headers.
    EXPECT_EQ(response.headers, "Content-Type: " + std::string(page_content_type(row.key))) << row.uri;
  }
}

TEST_F(WebViewWindowTest, ACallFrameOfTheOwnTopFrameIsAnsweredByteForByte) {
  start_and_wait();
  // The length is given explicitly because the frame contains NUL bytes; constructing from the
  // bare literal would stop at the first one, leaving a single byte.
  const std::string frame("\x01\x00\xff\x80 call\r\n\x00", 11);
  const Response response = engine->request(own_call(frame));
  ASSERT_EQ(frames, std::vector<std::string>{frame}) << "the handler got the bytes as they were sent";
  ASSERT_TRUE(response.given);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string(frame.rbegin(), frame.rend()));
  EXPECT_EQ(response.headers, "Content-Type: application/octet-stream");

  // A frame that wants no reply (a link) gets an empty answer.
  answer = [](std::string_view) { return std::string(); };
  const Response empty = engine->request(own_call("link"));
  // An empty answer becomes 204 with an empty body, not 200.
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(WebViewWindowTest, ACallWithoutTheTokenFromAnotherOriginOrWithoutAFrameRunsNothing) {
  start_and_wait();
  struct Row {
    const char* what;
    Request request;
    int status;
  };
  // The refused rows all get an empty body. The no-body row has the right token but no Origin
  // header and expects 400, not 403, whereas the prefix row, which also lacks an Origin, expects
  // 403.
  const Row rows[] = {
      {"no token", call("frame", {{"Origin", kOrigin}}), 403},
      {"a wrong token", call("frame", {{"Lorvex-Call-Token", std::string(kToken).replace(0, 1, "f")}, {"Origin", kOrigin}}),
       403},
      {"a token's prefix", call("frame", {{"Lorvex-Call-Token", std::string(kToken, 32)}}), 403},
      {"another page's origin", call("frame", {{"Lorvex-Call-Token", kToken}, {"Origin", "http://elsewhere.example"}}),
       403},
      {"no body", Request{.method = "POST", .uri = std::string(kOrigin) + kCallPath,
                          .headers = {{"Lorvex-Call-Token", kToken}}, .body = std::nullopt},
       400},
      {"an over-long frame", own_call(std::string(1025, 'x')), 413},
  };
  for (const Row& row : rows) {
    const Response response = engine->request(row.request);
    EXPECT_EQ(response.status, row.status) << row.what;
    EXPECT_EQ(response.body, "") << row.what;
  }
  // The answer handler was never reached by any refused row.
  EXPECT_TRUE(frames.empty()) << "no call ran";
  // Exactly max_frame bytes, the boundary just under the 413 row.
  const Response fits = engine->request(own_call(std::string(1024, 'x')));
  EXPECT_EQ(fits.status, 200) << "a frame of the largest size is taken";
}

TEST_F(WebViewWindowTest, ACallRunsItsCommandOnlyWhileTheTopFrameShowsTheOwnOrigin) {
  std::vector<std::string> ran;
  const std::vector<std::string_view> granted{"encrypt_file_chunk"};
  // A grant for window "main" at kOrigin that allows only encrypt_file_chunk.
  const AccessGrant grant{"main", kOrigin, granted};
  // page_origin reads `window` only when a call is answered, which is after start_and_wait has
  // made the window below.
  Bridge bridge(&grant, "main",
                Bridge::Calls{
                    .command = [&](std::string_view name, CommandArguments args) -> Result<CommandResult> {
                      ran.emplace_back(name);
                      CommandResult result;
                      result.kind = CommandResult::Kind::kBytes;
                      // Echoes the "chunk" argument's bytes back, so the reply payload must equal
                      // what was sent.
                      result.bytes = args.find("chunk")->bytes;
                      return result;
                    },
                    .open_link = [](std::string_view) {},
                    .page_origin = [this] { return window->page_origin(); },
                });
  answer = [&](std::string_view frame) { return bridge.answer(frame); };
  start_and_wait();
  const std::vector<std::uint8_t> chunk{0, 1, 128, 255};
  // A frame with call id 5, so the reply is matched by that id.
  const std::string frame = CallFrameWriter(5, "encrypt_file_chunk").bytes("chunk", chunk).frame();

  auto reply = decode_reply(engine->request(own_call(frame)).body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 5u);
  // Status 2 marks a bytes payload; the payload is the chunk {0, 1, 128, 255} as four raw bytes.
  EXPECT_EQ(reply->status, 2) << "bytes";
  EXPECT_EQ(reply->payload, std::string("\x00\x01\x80\xff", 4));
  EXPECT_EQ(ran.size(), 1u);

  // The top frame went elsewhere (a page that has the token cannot be there, but
  // the check does not rest on that).
  engine->set_source("http://elsewhere.example/index.html");
  reply = decode_reply(engine->request(own_call(frame)).body);
  ASSERT_TRUE(reply);
  // Status 3 with kRefusedOrigin, and the command count stays at one, because the origin is
  // checked before the command runs.
  EXPECT_EQ(reply->status, 3);
  EXPECT_EQ(reply->payload, kRefusedOrigin);
  EXPECT_EQ(ran.size(), 1u) << "nothing ran";
}

TEST_F(WebViewWindowTest, SeveralCallsInFlightAreAnsweredInTheOrderTheyArrive) {
  start_and_wait();
  std::vector<std::shared_ptr<Response>> responses;
  for (int i = 0; i < 5; ++i) {
    responses.push_back(std::make_shared<Response>());
    // Each call goes into the message queue with no delay and is answered only while the queue is
    // pumped.
    engine->post_request(own_call("call " + std::to_string(i)), responses.back());
  }
  // Waits for the last one only; the loop below then checks the other four were answered, in
  // order.
  ASSERT_TRUE(standin::pump_until([&] { return responses.back()->given; }));
  ASSERT_EQ(frames.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(frames[i], "call " + std::to_string(i));
    const std::string sent = "call " + std::to_string(i);
    EXPECT_EQ(responses[i]->body, std::string(sent.rbegin(), sent.rend())) << i;
  }
}

TEST_F(WebViewWindowTest, TheTopFrameStaysOnTheOwnOriginAndNewWindowsGoOutOnlyOnAClick) {
  start_and_wait();
  struct Navigation {
    const char* uri;
    bool user;
    bool cancelled;
  };
  // The host is compared without case, so the LORVEX row stays. A different scheme, port or host
  // is cancelled, as are file, javascript and about:blank, whether or not the user started the
  // navigation.
  const Navigation navigations[] = {
      {"http://lorvex.localhost/index.html", false, false},
      {"http://lorvex.localhost/", true, false},
      {"http://LORVEX.localhost/index.html", false, false},
      {"https://lorvex.localhost/index.html", true, true},
      {"http://lorvex.localhost:8080/index.html", true, true},
      {"http://elsewhere.example/", true, true},
      {"file:///C:/users/someone/Downloads/a.txt", true, true},
      {"javascript:alert(1)", true, true},
      {"about:blank", false, true},
  };
  for (const Navigation& row : navigations)
    EXPECT_EQ(engine->navigation_starting(row.uri, row.user).cancelled, row.cancelled) << row.uri;
  // A cancelled navigation never falls back to opening the link outside.
  EXPECT_TRUE(opened.empty()) << "leaving the origin opens nothing";

  struct NewWindow {
    const char* uri;
    bool user;
    bool opened;
  };
  // Every request is handled, so the engine never makes a window of its own. Only user-initiated
  // http and https links are opened outside, and the same URI without a click is not.
  const NewWindow windows[] = {
      {"https://accounts.example/signup", true, true},
      {"http://accounts.example/login", true, true},
      {"https://accounts.example/signup", false, false},
      {"file:///C:/users/someone/Downloads/a.txt", false, false},
  };
  for (const NewWindow& row : windows) {
    opened.clear();
    EXPECT_TRUE(engine->new_window_requested(row.uri, row.user).handled) << "never a window of the engine's: " << row.uri;
    // The opener may show dialogs of its own: never inside the engine's event.
    EXPECT_TRUE(opened.empty()) << "opened inside the event: " << row.uri;
    // Where an open is expected the wait is up to 10 s; otherwise 100 ms gives a posted open the
    // chance to show up and fail the count.
    standin::pump_until([&] { return !opened.empty(); }, row.opened ? 10000 : 100);
    EXPECT_EQ(opened.size(), row.opened ? 1u : 0u) << row.uri;
    if (row.opened && !opened.empty()) {
      EXPECT_EQ(opened.front(), row.uri);
    }
  }
}

TEST_F(WebViewWindowTest, WorkPostedDuringACallRunsAfterItsAnswerInOrder) {
  start_and_wait();
  std::vector<std::string> ran;
  answer = [&](std::string_view frame) {
    // Both tasks capture `ran` by reference and their own text, giving "link 1" and "link 2" for
    // the frame "link".
    window->post([&ran, text = std::string(frame) + " 1"] { ran.push_back(text); });
    window->post([&ran, text = std::string(frame) + " 2"] { ran.push_back(text); });
    return std::string(frame);
  };
  const Response response = engine->request(own_call("link"));
  EXPECT_EQ(response.status, 200);
  // The posts went into the queue during the event; they run only once the pump below dispatches
  // them.
  EXPECT_TRUE(ran.empty()) << "nothing ran inside the call's event";
  ASSERT_TRUE(standin::pump_until([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"link 1", "link 2"}));
}

TEST_F(WebViewWindowTest, ClosingTheWindowDuringACallEndsTheLoopWithZeroAfterTheCallFinished) {
  start_and_wait();
  HWND main = window->window();
  bool alive_at_end_of_call = false;
  answer = [&](std::string_view frame) {
    // The close arrives while the call runs, even as a message sent straight to the window.
    SendMessageW(main, WM_CLOSE, 0, 0);
    PostMessageW(main, WM_CLOSE, 0, 0);
    // The window must still exist, and the web view must not have been closed yet: "close" is not
    // the latest journal entry.
    alive_at_end_of_call = IsWindow(main) && engine->journal().back() != "close";
    return std::string(frame);
  };
  auto response = std::make_shared<Response>();
  // The call is delivered only once the loop below runs, so the answer above runs inside the loop.
  engine->post_request(own_call("slow call"), response);
  const int status = WebViewWindow::run_message_loop();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(alive_at_end_of_call) << "the close waited for the call";
  EXPECT_TRUE(response->given);
  EXPECT_EQ(response->body, "slow call");
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(engine->journal().back(), "close") << "the web view was closed with its window";
}

TEST_F(WebViewWindowTest, ClosingTheIdleWindowEndsTheLoopWithZero) {
  start_and_wait();
  PostMessageW(window->window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(run_loop_at_most(10000), 0);
  // Nothing was asked of the closed controller, web view or environment.
  EXPECT_EQ(engine->calls_after_close(), 0);
}

TEST_F(WebViewWindowTest, ClosingLetsThePageSaveWhatItHoldsBeforeTheWebViewCloses) {
  start_and_wait();
  HWND main = window->window();
  // The page saves when it sees itself hidden: two calls, the second after a pause of its own.
  std::vector<std::shared_ptr<Response>> saves;
  // Fires when the web view is hidden. Both saves are posted from the hide, so the first comes at
  // 600 ms, under close_first_call_ms of 1000, and the second 150 ms after it, under
  // close_quiet_ms of 300.
  engine->on_visibility([&](bool visible) {
    if (visible) return;
    // The first only after a while (the engine was slow to tell it, or it encrypted a long history first).
    for (DWORD after : {600u, 750u}) {
      saves.push_back(std::make_shared<Response>());
      engine->post_request(own_call("save after " + std::to_string(after)), saves.back(), after);
    }
  });
  bool window_shown_during_save = true;
  answer = [&](std::string_view frame) {
    frames.emplace_back(frame);
    // Recorded on every save; it must end up false, because the window left the screen before the
    // saves were answered.
    window_shown_during_save = IsWindowVisible(main) != FALSE;
    return std::string("saved");
  };
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_EQ(run_loop_at_most(10000), 0);
  EXPECT_EQ(frames, (std::vector<std::string>{"save after 600", "save after 750"})) << "the page's saves reached the host";
  ASSERT_EQ(saves.size(), 2u);
  for (const auto& save : saves) {
    EXPECT_TRUE(save->given);
    EXPECT_EQ(save->body, "saved");
  }
  EXPECT_FALSE(window_shown_during_save) << "the window was gone from the screen at once";
  const auto& journal = engine->journal();
  // The web view was hidden, which is what sets off the page's saves.
  const auto hidden = std::find(journal.begin(), journal.end(), "visible 0");
  ASSERT_NE(hidden, journal.end()) << "the web view was hidden first";
  EXPECT_EQ(journal.back(), "close");
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(engine->calls_after_close(), 0);
}

TEST_F(WebViewWindowTest, APageThatNeverStopsCallingStillLetsTheWindowClose) {
  // Set before start, so the window gets a 1000 ms close limit in place of 3000.
  close_limit_ms = 1000;
  start_and_wait();
  int calls = 0;
  answer = [&](std::string_view frame) {
    ++calls;
    // The page calls again 50 ms after every answer.
    engine->post_request(own_call("again"), std::make_shared<Response>(), 50);
    return std::string(frame);
  };
  engine->post_request(own_call("first"), std::make_shared<Response>());
  // Starts the closing only once the calling has begun.
  ASSERT_TRUE(standin::pump_until([&] { return calls > 0; }));
  PostMessageW(window->window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(run_loop_at_most(10000), 0) << "the close waited without end";
  EXPECT_GT(calls, 2) << "calls were answered while the close waited";
  EXPECT_EQ(engine->journal().back(), "close");
  EXPECT_EQ(engine->calls_after_close(), 0);
}

TEST_F(WebViewWindowTest, AMinimizedWindowKeepsItsWebViewVisibleAndItsSize) {
  start_and_wait();
  HWND main = window->window();
  const RECT before = engine->bounds();
  ShowWindow(main, SW_MINIMIZE);
  // The pump runs messages for 200 ms, so the minimize's size messages get handled.
  standin::pump_until([] { return false; }, 200);
  ASSERT_TRUE(IsIconic(main));
  const RECT minimized = engine->bounds();
  EXPECT_TRUE(EqualRect(&before, &minimized)) << minimized.right << "x" << minimized.bottom;
  ShowWindow(main, SW_RESTORE);
  standin::pump_until([] { return false; }, 200);
  RECT client{};
  GetClientRect(main, &client);
  const RECT restored = engine->bounds();
  EXPECT_TRUE(EqualRect(&client, &restored));
  // Minimizing must never hide the web view, so the journal has no "visible 0" entry.
  EXPECT_EQ(journal_count("visible 0"), 0) << "a hidden page's timers would be throttled";
}

TEST_F(WebViewWindowTest, EveryOwnOriginRequestIsAnsweredEvenWhereTheRealAnswerCannotBeMade) {
  struct Row {
    const char* what;
    Engine::Failures failures;
    bool call_throws;
    Request request;
  };
  const Request page{.method = "GET", .uri = std::string(kOrigin) + "/index.html", .headers = {}, .body = {}};
  // Each row builds its own engine through start_and_wait, with that row's failures, so one row's
  // failures never reach another.
  const Row rows[] = {
      {"an unreadable request", {.request_readable = E_FAIL}, false, page},
      {"a page whose response cannot be made", {.response_with_body = E_OUTOFMEMORY}, false, page},
      {"a reply whose response cannot be made", {.response_with_body = E_OUTOFMEMORY}, false, own_call("frame")},
      {"a call that throws", {}, true, own_call("frame")},
  };
  for (const Row& row : rows) {
    start_and_wait(row.failures);
    // Captures the row by reference and is set again for each row; a throw inside the answer must
    // still become a response.
    answer = [&](std::string_view frame) -> std::string {
      if (row.call_throws) throw std::runtime_error("out of memory");
      return std::string(frame);
    };
    const Response response = engine->request(row.request);
    // An unanswered own-origin request would go on to the network, so each case must end in 500
    // with an empty body and no headers.
    ASSERT_TRUE(response.given) << row.what << ": unanswered, it goes on to the network";
    EXPECT_EQ(response.status, 500) << row.what;
    EXPECT_EQ(response.body, "") << row.what;
    EXPECT_EQ(response.headers, "") << row.what;
  }
}

TEST_F(WebViewWindowTest, TheEngineDownloadsNothingAndGrantsNoPermission) {
  start_and_wait();
  // Cancelled and handled together: nothing is saved and the engine shows no download UI.
  const standin::DownloadOutcome download = engine->download_starting(std::string(kOrigin) + "/index.html");
  EXPECT_TRUE(download.cancelled);
  EXPECT_TRUE(download.handled) << "no download bar of the engine's";
  // Every kind the SDK names (microphone, camera, geolocation, notifications, ...), and one it does not.
  for (int kind = 0; kind <= COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT + 1; ++kind)
    EXPECT_EQ(engine->permission_requested(kind, kOrigin), COREWEBVIEW2_PERMISSION_STATE_DENY) << "kind " << kind;
}

TEST_F(WebViewWindowTest, ABrowserProcessThatEndsIsReplacedInTheSameWindowAndLogged) {
  // Installed once per process. The take() after start throws away earlier records, so the second
  // take holds only what the crash logged.
  Records& records = Records::installed();
  ASSERT_TRUE(records.ready);
  start_and_wait();
  HWND main = window->window();
  records.take();
  // The exit code is passed through as given and must appear, unchanged, in the logged line.
  engine->process_failed(ProcessFailure::kBrowserExited, COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, -1073741819);
  // A second navigation means the web view made again has loaded the page.
  ASSERT_TRUE(standin::pump_until([&] { return journal_count("navigate ") == 2 || !failures_seen.empty(); }));
  EXPECT_TRUE(failures_seen.empty());
  EXPECT_FALSE(engine->closed()) << "a new controller";
  EXPECT_EQ(engine->calls_after_close(), 0) << "nothing more was asked of the closed one";
  EXPECT_EQ(engine->parent(), main) << "in the window it had";
  EXPECT_EQ(window->window(), main);
  // The same set-up again, from a new environment on.
  const auto& journal = engine->journal();
  const auto exited = std::find(journal.begin(), journal.end(), "browser exited");
  ASSERT_NE(exited, journal.end());
  std::vector<std::string> after(exited + 1, journal.end());
  // Filter and focus entries are dropped, since only the order of the remaining steps is checked.
  after.erase(std::remove_if(after.begin(), after.end(), [](const std::string& e) { return e.rfind("filter", 0) == 0 || e == "focus"; }),
              after.end());
  const std::vector<std::string> again{"environment", "controller", "visible 1", "script", "script added",
                                       std::string("navigate ") + kOrigin + "/index.html"};
  EXPECT_EQ(after, again);
  EXPECT_TRUE(engine->has_handlers());
  // The new web view serves the origin, which shows its handlers are in place.
  EXPECT_EQ(engine->request(Request{.method = "GET", .uri = std::string(kOrigin) + "/", .headers = {}, .body = {}}).status,
            200);
  const std::string logged = records.take();
  EXPECT_NE(logged.find("[lorvex::host::windows::webview][ERROR] the web view's browser process ended: crashed, exit code "
                        "-1073741819; the web view is made again"),
            std::string::npos)
      << logged;
}

TEST_F(WebViewWindowTest, ABrowserProcessThatKeepsEndingEndsTheProgramWithAVisibleFailure) {
  start_and_wait();
  // Stops once a failure has been reported. Exits 1 to 3 each bring one more navigation (2, 3 and
  // 4 in all); the fourth exit ends in the failure instead.
  for (int exit = 1; exit <= 4 && failures_seen.empty(); ++exit) {
    engine->process_failed(ProcessFailure::kBrowserExited);
    ASSERT_TRUE(standin::pump_until([&] { return journal_count("navigate ") == exit + 1 || !failures_seen.empty(); }));
  }
  ASSERT_EQ(failures_seen.size(), 1u) << "made again three times, not a fourth";
  EXPECT_EQ(failures_seen.front(), "failed to set up the window main: the web view: its browser process ended 4 times in a row");
  // Four environments: the first one plus the three that were made again.
  EXPECT_EQ(journal_count("environment"), 4);
}

TEST_F(WebViewWindowTest, AWebViewMadeAgainCountsItsRenderersReportsAfresh) {
  start_and_wait();
  // Two reports of the old renderer, then its browser process ends.
  engine->process_failed(ProcessFailure::kRendererUnresponsive);
  engine->process_failed(ProcessFailure::kRendererUnresponsive);
  engine->process_failed(ProcessFailure::kBrowserExited);
  ASSERT_TRUE(standin::pump_until([&] { return journal_count("navigate ") == 2 || !failures_seen.empty(); }));
  // If the old reports carried over, this would be the third and would bring a reload.
  engine->process_failed(ProcessFailure::kRendererUnresponsive);
  standin::pump_until([] { return false; }, 50);
  EXPECT_EQ(journal_count("reload"), 0) << "the new page's first report is not the old one's third";
}

TEST_F(WebViewWindowTest, APageWhoseRendererEndedOrHangsIsLoadedAgain) {
  struct Row {
    const char* what;
    std::vector<ProcessFailure> reports;
    long reloads;
  };
  // An ended renderer means one reload, and three unresponsive reports mean one, but two do not. A
  // GPU or frame renderer ending brings no reload.
  const Row rows[] = {
      {"the renderer ended", {ProcessFailure::kRendererExited}, 1},
      {"the renderer did not respond twice", {ProcessFailure::kRendererUnresponsive, ProcessFailure::kRendererUnresponsive}, 0},
      {"the renderer kept not responding",
       {ProcessFailure::kRendererUnresponsive, ProcessFailure::kRendererUnresponsive, ProcessFailure::kRendererUnresponsive},
       1},
      {"the engine's GPU process ended (it makes one again)", {ProcessFailure::kGpuExited}, 0},
      {"a frame's renderer ended (the page has no frames)", {ProcessFailure::kFrameRendererExited}, 0},
  };
  for (const Row& row : rows) {
    start_and_wait();
    for (ProcessFailure report : row.reports) engine->process_failed(report);
    // The 50 ms pump lets any reload that was posted run before counting.
    standin::pump_until([] { return false; }, 50);
    EXPECT_EQ(journal_count("reload"), row.reloads) << row.what;
    // Only one environment: a renderer failure never makes the web view again.
    EXPECT_EQ(journal_count("environment"), 1) << row.what << ": the web view stays";
    EXPECT_TRUE(failures_seen.empty()) << row.what;
  }
}

struct FailureRow {
  const char* what;
  Engine::Failures failures;
  // The expected beginning of the failure message.
  const char* names;
  // Whether window->window() is non-null after the failure.
  bool window_made;
};

// No runtime installed: the loader's "file not found", or the runtime's "product uninstalled".

TEST_F(WebViewWindowTest, AFailedSetUpIsNamedWithTheSystemsTextAndShowsNoPage) {
  // Environment failures, whether from the call's return or its completion, leave no window.
  // Controller and script failures come after the window exists. File-not-found and
  // product-uninstalled both read as no runtime installed.
  const FailureRow rows[] = {
      {"the loader finds no runtime", {.environment_returns = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
       "failed to set up the window main: the web view's environment: the WebView2 runtime is needed and none is "
       "installed: ",
       false},
      {"the runtime was uninstalled", {.environment_completes = HRESULT_FROM_WIN32(ERROR_PRODUCT_UNINSTALLED)},
       "failed to set up the window main: the web view's environment: the WebView2 runtime is needed and none is "
       "installed: ",
       false},
      {"the environment fails later", {.environment_completes = E_ACCESSDENIED},
       "failed to set up the window main: the web view's environment: ", false},
      {"the controller fails", {.controller_completes = E_FAIL}, "failed to set up the window main: the web view: ", true},
      {"the script is refused", {.script_completes = E_INVALIDARG},
       "failed to set up the window main: the page-side script: ", true},
  };
  for (const FailureRow& row : rows) {
    failures_seen.clear();
    window.reset();
    start(row.failures);
    ASSERT_TRUE(standin::pump_until([&] { return !failures_seen.empty(); })) << row.what;
    // An extra 50 ms catches a second failure report, so exactly one is checked.
    standin::pump_until([] { return false; }, 50);
    ASSERT_EQ(failures_seen.size(), 1u) << row.what;
    EXPECT_EQ(failures_seen.front().rfind(row.names, 0), 0u) << failures_seen.front();
    // Every message carries the system's error text, followed by " (os error ".
    EXPECT_NE(failures_seen.front().find(" (os error "), std::string::npos) << failures_seen.front();
    EXPECT_FALSE(engine->navigated()) << row.what;
    EXPECT_EQ(window->window() != nullptr, row.window_made) << row.what;
    // Rows whose prefix does not mention the runtime must not carry the runtime-needed text.
    if (std::string(row.names).find("runtime") == std::string::npos) {
      EXPECT_EQ(failures_seen.front().find(kRuntimeNeeded), std::string::npos) << failures_seen.front();
    }
  }
  // A Win32 error inside an HRESULT reads as that error.
  const std::string text = hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // ERROR_FILE_NOT_FOUND is 2, so the text must end in " (os error 2)", not in the wrapped
  // HRESULT.
  EXPECT_EQ(text.substr(text.rfind(" (")), " (os error 2)") << text;
}

}  // namespace
}  // namespace lorvex::host
