#include "host/linux/chromium_shell.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "host/linux/call_server.h"
#include "host/linux/engine_settings.h"
#include "lib/bridge.h"
#include "lib/bridge_script.h"
#include "lib/link_rules.h"
#include "lib/platform/desktop.h"
#include "lib/platform/process.h"
#include "lib/url_parts.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_services.h"

namespace lorvex::host {

namespace {

using nlohmann::json;

constexpr const char* kShellTarget = "lorvex::host::shell";
// What one DevTools message may grow to: the largest are page files and the
// engine's answers to a test's DevTools calls.
constexpr std::size_t kMaxMessage = std::size_t{256} * 1024 * 1024;
constexpr std::size_t kMaxOutputLine = 16 * 1024;
constexpr int kSetUpTimeoutMs = 120'000;
constexpr int kEngineEndTimeoutMs = 10'000;

// While the host is being built a fatal message of Qt ends the start-up with
// status 101; afterwards Qt's messages are the platform's log records.
std::atomic<bool> g_starting{true};
std::mutex g_early_lock;
std::vector<std::string> g_early_messages;
// A termination signal asks the engine to end; the program then ends by it.
volatile sig_atomic_t g_end_signal = 0;
// The signal handler's word to the event loop: one byte per end signal.
int g_end_signal_pipe[2] = {-1, -1};

[[noreturn]] void startup_failure(const std::string& message) {
  if (const pid_t group = running_engine_group(); group > 0) ::kill(-group, SIGKILL);
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kStartupFailureStatus);
}

LogLevel level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return LogLevel::Debug;
    case QtInfoMsg: return LogLevel::Info;
    case QtWarningMsg: return LogLevel::Warn;
    case QtCriticalMsg:
    case QtFatalMsg: return LogLevel::Error;
  }
  return LogLevel::Info;
}

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = message.toStdString();
  if (g_starting.load()) {
    std::lock_guard lock(g_early_lock);
    if (type == QtFatalMsg) {
      std::string all = "error while running the application: ";
      for (const std::string& early : g_early_messages) all += early + "; ";
      startup_failure(all + text);
    }
    if (type != QtDebugMsg && g_early_messages.size() < 8) g_early_messages.push_back(text);
  }
  const char* category = context.category && *context.category ? context.category : "default";
  log_record(level_of(type), std::string("qt::") + category, text);
}

void end_signal(int sig) {
  if (const pid_t group = running_engine_group(); group > 0) {
    g_end_signal = sig;
    ::kill(group, SIGTERM);  // the engine's own orderly end; its children go with it
    if (g_end_signal_pipe[1] >= 0) {
      const int saved = errno;
      const char byte = 1;
      [[maybe_unused]] const ssize_t put = ::write(g_end_signal_pipe[1], &byte, 1);
      errno = saved;
    }
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int g_argc = 1;
char g_argv0[] = "lorvex";
char* g_argv[] = {g_argv0, nullptr};

QString random_token() {
  QString token;
  for (int i = 0; i < 4; ++i) token += QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
  return token;
}

QString qstring(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The engine's messages are read field by field, each checked for its type:
// a field that is missing or of another type reads as absent.
const json& member(const json& object, const char* key) {
  static const json kAbsent;
  if (!object.is_object()) return kAbsent;
  const auto it = object.find(key);
  return it != object.end() ? *it : kAbsent;
}

std::string text_of(const json& object, const char* key) {
  const json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

bool flag_of(const json& object, const char* key) {
  const json& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

std::optional<int> int_of(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto number = value.get<std::int64_t>();
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(number);
}

std::optional<int> int_of(const json& object, const char* key) { return int_of(member(object, key)); }

Result<std::optional<std::uint16_t>> debugging_port_from_environment() {
  const char* value = std::getenv(kDebuggingPortVariable);
  if (value == nullptr) return std::optional<std::uint16_t>{};
  const std::string_view text(value);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return fail(std::string(kDebuggingPortVariable) + " must be a port number from 1 to 65535");
  return std::optional<std::uint16_t>{static_cast<std::uint16_t>(port)};
}

std::string describe(const EngineEnd& end) {
  return end.exited ? "exit status " + std::to_string(end.code) : "signal " + std::to_string(end.code);
}

}  // namespace

ChromiumShell::ChromiumShell() : framer_(kMaxMessage), output_lines_(kMaxOutputLine) {}

ChromiumShell::~ChromiumShell() {
  delete call_server_;
  call_server_ = nullptr;
  if (engine_.running()) engine_.kill_all();
}

Result<void> ChromiumShell::build(HostBuilder& builder, ApplicationContext context) {
  builder_ = std::move(builder);
  context_ = std::move(context);
  const Configuration& config = *context_.configuration;
  // A closed pipe (standard output, the engine's) must not end the process from inside a write.
  ::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(qt_message);

  QCoreApplication::setApplicationName(qstring(config.product_name));
  QCoreApplication::setApplicationVersion(qstring(config.version));
  app_ = std::make_unique<QCoreApplication>(g_argc, g_argv);
  handle_ = make_linux_app_handle(std::string(config.app_identifier));

  auto port = debugging_port_from_environment();
  if (!port) return fail(port.error());
  debugging_port_ = *port;

  // One program per user, found out before the log file or an engine is touched.
  auto base = handle_->folders().local_app_data();
  if (!base) return fail("web view storage: " + base.error());
  profile_ = *base / std::string(config.app_identifier) / "webview";
  if (auto locked = lock_.take(handle_->files(), profile_); !locked) return fail(locked.error());

  // An engine that does not end on the signal (stopped, hung) is killed after a while.
  if (::pipe2(g_end_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail("the end signal's pipe cannot be made: " + linux_platform::system_error_text(errno));
  }
  end_signal_notifier_ = new QSocketNotifier(g_end_signal_pipe[0], QSocketNotifier::Read, app_.get());
  QObject::connect(end_signal_notifier_, &QSocketNotifier::activated, app_.get(), [this] {
    char bytes[16];
    while (::read(g_end_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    if (engine_.running()) await_engine_end();
  });
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, end_signal);

  // The logging plug-in, last before any window.
  return set_up_log_plugin(builder_, *handle_, context_);
}

std::vector<std::string> ChromiumShell::engine_arguments() const {
  const Configuration& config = *context_.configuration;
  const WindowConfig& window = config.windows.front();
  std::vector<std::string> args{
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_.string(),
      // An app window (no tabs, no address bar) showing an empty page: about:blank would open a tab.
      "--app=data:text/html,",
      "--no-first-run",
      "--no-default-browser-check",
      "--password-store=basic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--in-process-gpu",
      "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
      "--class=" + std::string(config.product_name),
      // A messenger works in the background: covered, minimized or not, the
      // page keeps its timers, its renderer's priority and its visibility.
      "--disable-backgrounding-occluded-windows",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
  };
  // The engine's sandbox cannot run as root. The engine warns of that switch
  // in a bar across the page unless it is told that it is driven.
  if (::geteuid() == 0) {
    args.emplace_back("--no-sandbox");
    args.emplace_back("--test-type");
  }
  if (debugging_port_) args.push_back("--remote-debugging-port=" + std::to_string(*debugging_port_));
  return args;
}

void ChromiumShell::send(std::string_view method, json params, std::string_view session,
                         DevToolsClient::AnswerHandler on_answer) {
  devtools_->send(method, std::move(params), session, std::move(on_answer));
}

void ChromiumShell::set_up(std::string_view method, json params, std::string_view session) {
  ++set_up_waiting_;
  send(method, std::move(params), session, [this, name = std::string(method)](const DevToolsClient::Answer& answer) {
    if (answer.error) set_up_failed("the web engine refused " + name + ": " + *answer.error);
    --set_up_waiting_;
    navigate_when_ready();
  });
}

Result<void> ChromiumShell::start() {
  const Configuration& config = *context_.configuration;
  if (config.windows.empty()) return fail("no window in the configuration");
  const WindowConfig& window = config.windows.front();
  page_url_ = context_.origin + "/" + std::string(window.page);

  // The page's calls: one WebSocket on the loopback, its token only in the
  // script added to the top frame of the own origin.
  const QString origin = QString::fromStdString(context_.origin);
  const QString token = random_token();
  Bridge::Calls calls{
      .command = [this](std::string_view name, CommandArguments args) {
        return builder_.command_handler(*handle_, name, std::move(args));
      },
      .open_link = [this](std::string_view url) { open_link(url); },
      .page_origin = [this] { return page_origin(); },
  };
  bridge_ = std::make_unique<Bridge>(&context_.grant, std::string(window.label), std::move(calls));
  CallServer::Settings server_settings{.origin = origin, .token = token.toUtf8()};
  const qint64 max_frame = server_settings.max_message;
  call_server_ = new CallServer(std::move(server_settings), [this](std::string_view frame) { return bridge_->answer(frame); });
  if (!call_server_->listen()) return fail("the page's call server cannot listen on the loopback");
  script_ = bridge_script({.origin = context_.origin,
                           .global_name = std::string(config.page_side_global),
                           .token = token.toStdString(),
                           .port = call_server_->port(),
                           .max_frame = static_cast<std::uint64_t>(max_frame)});

  if (auto written = write_engine_preferences(profile_); !written) return fail(written.error());
  // The engine keeps its crash reports below its default data folder, whatever
  // --user-data-dir says; that folder moves into the profile too. It takes its
  // interface language from the environment alone.
  auto started = engine_.start({.program = kEnginePath,
                                .arguments = engine_arguments(),
                                .inherited_fd = lock_.fd(),
                                .environment = {"CHROME_CONFIG_HOME=" + profile_.string(),
                                                std::string("LANGUAGE=") + kEngineLanguage}});
  if (!started) {
    if (::access(kEnginePath, F_OK) != 0)
      return fail("the web engine is not installed: " + std::string(kEnginePath) +
                  " is missing (install Debian's chromium package: sudo bash scripts/install.sh)");
    return fail(started.error());
  }
  devtools_ = std::make_unique<DevToolsClient>(
      [this](std::string bytes) {
        unsent_.append(bytes);
        write_commands();
      },
      [this](const std::string& method, const json& params, const std::string& session) { event(method, params, session); });
  message_notifier_ = new QSocketNotifier(engine_.message_fd(), QSocketNotifier::Read, app_.get());
  QObject::connect(message_notifier_, &QSocketNotifier::activated, app_.get(), [this] { read_messages(); });
  command_notifier_ = new QSocketNotifier(engine_.command_fd(), QSocketNotifier::Write, app_.get());
  command_notifier_->setEnabled(false);
  QObject::connect(command_notifier_, &QSocketNotifier::activated, app_.get(), [this] { write_commands(); });
  output_notifier_ = new QSocketNotifier(engine_.output_fd(), QSocketNotifier::Read, app_.get());
  QObject::connect(output_notifier_, &QSocketNotifier::activated, app_.get(), [this] { read_output(); });
  set_up_timer_ = new QTimer(app_.get());
  set_up_timer_->setSingleShot(true);
  QObject::connect(set_up_timer_, &QTimer::timeout, app_.get(),
                   [this] { set_up_failed("the web engine did not finish its set-up within 120 s"); });
  set_up_timer_->start(kSetUpTimeoutMs);

  // Before the window shows any page: downloads refused, the own origin
  // allowed to reach the call server on the loopback and servers on the local
  // network (held for a prompt otherwise), its requests answered here, and every new window held until
  // the host has seen it.
  set_up("Browser.setDownloadBehavior", {{"behavior", "deny"}});
  // The engine counts the host's answers as coming from no address at all, so
  // the page needs the local-network permission too for an account server on
  // the local network.
  for (const char* permission : {"loopback-network", "local-network"}) {
    set_up("Browser.setPermission",
           {{"permission", {{"name", permission}}}, {"setting", "granted"}, {"origin", context_.origin}});
  }
  set_up("Fetch.enable", {{"patterns", json::array({{{"urlPattern", context_.origin + "/*"}},
                                                    {{"urlPattern", "*"}, {"resourceType", "Document"}}})}});
  // The developer tools' own window is closed as soon as it is made.
  set_up("Target.setDiscoverTargets", {{"discover", true}});
  set_up("Target.setAutoAttach", {{"autoAttach", true},
                                  {"waitForDebuggerOnStart", true},
                                  {"flatten", true},
                                  {"filter", json::array({{{"type", "page"}}})}});
  return {};
}

void ChromiumShell::attached(const json& params) {
  const json& info = member(params, "targetInfo");
  const std::string target = text_of(info, "targetId");
  const std::string session = text_of(params, "sessionId");
  if (target.empty() || session.empty()) {
    log_record(LogLevel::Warn, kShellTarget, "the web engine announced a window without its target or session; it is ignored");
    return;
  }
  if (!main_target_.empty() || stage_ != Stage::kStarting) {
    // A new window: the page may not open one of its own. Its address, when
    // the user's click asked for it, came with Page.windowOpen.
    // A window of the page's own site shares the page's renderer: held, it
    // would hold the page too. Let go, its first document request is aborted.
    refused_windows_.insert(target);
    if (flag_of(params, "waitingForDebugger")) send("Runtime.runIfWaitingForDebugger", json::object(), session);
    send("Target.closeTarget", {{"targetId", target}});
    return;
  }
  main_target_ = target;
  main_session_ = session;
  top_url_ = text_of(info, "url");
  set_up("Page.enable", json::object(), main_session_);
  set_up("Page.addScriptToEvaluateOnNewDocument", {{"source", engine_key_guard_script()}}, main_session_);
  set_up("Page.addScriptToEvaluateOnNewDocument", {{"source", script_}}, main_session_);
  if (flag_of(params, "waitingForDebugger")) send("Runtime.runIfWaitingForDebugger", json::object(), main_session_);
}

void ChromiumShell::navigate_when_ready() {
  if (navigated_ || set_up_waiting_ > 0 || main_session_.empty()) return;
  navigated_ = true;
  send("Page.navigate", {{"url", page_url_}}, main_session_, [this](const DevToolsClient::Answer& answer) {
    if (answer.error) set_up_failed("the window cannot show its page: " + *answer.error);
    if (const std::string error = text_of(answer.result, "errorText"); !error.empty())
      set_up_failed("the window cannot show its page: " + error);
    stage_ = Stage::kRunning;
    set_up_timer_->stop();
    g_starting.store(false);
    // The page's first navigation may have been seen before this answer.
    fit_window();
  });
}

void ChromiumShell::event(const std::string& method, const json& params, const std::string& session) {
  if (method == "Fetch.requestPaused") {
    request_paused(params);
  } else if (method == "Target.attachedToTarget") {
    attached(params);
  } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
    const json& info = member(params, "targetInfo");
    if (text_of(info, "url").starts_with("devtools://")) send("Target.closeTarget", {{"targetId", text_of(info, "targetId")}});
  } else if (method == "Target.detachedFromTarget") {
    refused_windows_.erase(text_of(params, "targetId"));
  } else if (session != main_session_ || session.empty()) {
    return;
  } else if (method == "Page.frameNavigated") {
    const json& frame = member(params, "frame");
    if (frame.is_object() && !frame.contains("parentId")) top_frame_navigated(text_of(frame, "url"));
  } else if (method == "Page.navigatedWithinDocument") {
    if (text_of(params, "frameId") == main_target_) top_url_ = text_of(params, "url");
  } else if (method == "Page.windowOpen") {
    window_open(params);
  }
}

void ChromiumShell::request_paused(const json& params) {
  const std::string id = text_of(params, "requestId");
  const json& request = member(params, "request");
  const std::string url = text_of(request, "url");
  if (origin_of(url) == context_.origin) {
    const std::string method = text_of(request, "method");
    if (method != "GET" && method != "HEAD") {
      send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "AccessDenied"}});
      return;
    }
    const auto parts = split_url(url);
    auto page = serve_page(context_.page_files, parts ? parts->path : std::string());
    if (!page) {
      send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "FileNotFound"}});
      return;
    }
    json fulfil{{"requestId", id},
                {"responseCode", 200},
                {"responseHeaders", json::array({{{"name", "Content-Type"}, {"value", page_content_type(page->key)}}})}};
    if (method == "GET") {
      const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char*>(page->body.data()),
                                                      static_cast<qsizetype>(page->body.size()))
                                  .toBase64();
      fulfil["body"] = std::string(body.constData(), static_cast<std::size_t>(body.size()));
    }
    send("Fetch.fulfillRequest", std::move(fulfil));
    return;
  }
  const std::string frame = text_of(params, "frameId");
  if (text_of(params, "resourceType") == "Document" && (frame == main_target_ || refused_windows_.contains(frame))) {
    // The top frame never leaves the own origin; aborted, the page stays as it was.
    send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}});
    return;
  }
  send("Fetch.continueRequest", {{"requestId", id}});
}

void ChromiumShell::top_frame_navigated(const std::string& url) {
  top_url_ = url;
  fit_window();
  // A navigation that needs no request (about:blank, a blob: page) cannot be
  // aborted on its way; the window goes back to its page instead.
  if (stage_ == Stage::kRunning && !top_frame_may_show(url, context_.origin))
    send("Page.navigate", {{"url", page_url_}}, main_session_);
}

void ChromiumShell::window_open(const json& params) {
  if (!flag_of(params, "userGesture")) return;
  const std::string url = text_of(params, "url");
  // The own pages are shown by this window alone, never by the desktop's browser.
  if (origin_of(url) == context_.origin) return;
  open_link(url);
}

// The app window's own title bar (and any bar of the engine above the page)
// is part of the size the engine was given: once the own page is shown, the
// window grows by the difference, so that the page gets the configured size.
// The page's share is its viewport with any scroll bar in it, as the page's
// innerWidth and innerHeight give it, read in a world of its own where no
// script of the page can change them.
void ChromiumShell::fit_window() {
  if (fitted_ || stage_ != Stage::kRunning || page_origin() != context_.origin) return;
  fitted_ = true;
  send("Page.createIsolatedWorld", {{"frameId", main_target_}, {"worldName", "lorvex-window-fit"}}, main_session_,
       [this](const DevToolsClient::Answer& world) {
         const auto context = int_of(world.result, "executionContextId");
         if (world.error || !context) return fit_failed(world.error.value_or("no execution context"));
         send("Runtime.evaluate",
              {{"expression", "[innerWidth, innerHeight]"}, {"contextId", *context}, {"returnByValue", true}},
              main_session_, [this](const DevToolsClient::Answer& measured) {
                if (measured.error) return fit_failed(*measured.error);
                const json& size = member(member(measured.result, "result"), "value");
                const bool pair = size.is_array() && size.size() == 2;
                const int inner_width = pair ? int_of(size[0]).value_or(0) : 0;
                const int inner_height = pair ? int_of(size[1]).value_or(0) : 0;
                if (inner_width <= 0 || inner_height <= 0) return fit_failed("the page's size is unknown");
                resize_window(inner_width, inner_height);
              });
       });
}

void ChromiumShell::resize_window(int inner_width, int inner_height) {
  const WindowConfig& window = context_.configuration->windows.front();
  send("Browser.getWindowForTarget", {{"targetId", main_target_}}, {},
       [this, window, inner_width, inner_height](const DevToolsClient::Answer& found) {
         const json& bounds = member(found.result, "bounds");
         const auto window_id = int_of(found.result, "windowId");
         const auto outer_width = int_of(bounds, "width");
         const auto outer_height = int_of(bounds, "height");
         if (found.error || !window_id || !outer_width || !outer_height)
           return fit_failed(found.error.value_or("the window's bounds are unknown"));
         // A window the user (or the desktop) has maximized keeps its size.
         if (text_of(bounds, "windowState") != "normal") return;
         const int width = *outer_width + window.width - inner_width;
         const int height = *outer_height + window.height - inner_height;
         if (width == *outer_width && height == *outer_height) return;
         send("Browser.setWindowBounds", {{"windowId", *window_id}, {"bounds", {{"width", width}, {"height", height}}}},
              {}, [this](const DevToolsClient::Answer& answer) {
                if (answer.error) fit_failed(*answer.error);
              });
       });
}

void ChromiumShell::fit_failed(const std::string& why) {
  // The window closing meanwhile is the usual reason; the window keeps its size.
  log_record(LogLevel::Warn, kShellTarget, "the window cannot be fitted to its page: " + why);
}

std::string ChromiumShell::page_origin() const { return origin_of(top_url_); }

void ChromiumShell::open_link(std::string_view url) {
  std::optional<std::filesystem::path> downloads;
  if (auto folder = handle_->folders().downloads()) downloads = *folder;
  // A refused link is dropped without a record: the log gets nothing of the page's.
  if (auto target = external_open_for(url, downloads)) {
    const bool started = target->received_file ? open_received_file(*target->received_file) : open_with_desktop(target->argument);
    if (!started) log_record(LogLevel::Warn, "lorvex::host::links", "the desktop's opener did not start");
  }
}

void ChromiumShell::read_messages() {
  char buffer[64 * 1024];
  std::vector<std::string> messages;
  for (;;) {
    const ssize_t got = ::read(engine_.message_fd(), buffer, sizeof buffer);
    if (got > 0) {
      if (!framer_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), messages)) {
        log_record(LogLevel::Error, kShellTarget, "the web engine sent a message past the size bound; it is ended");
        engine_closed();
        return;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The end of the pipe: the engine has ended, or is ending.
    for (const std::string& message : messages) receive(message);
    engine_closed();
    return;
  }
  for (const std::string& message : messages) receive(message);
}

void ChromiumShell::receive(const std::string& message) {
  try {
    if (!devtools_->receive(message))
      log_record(LogLevel::Warn, kShellTarget, "the web engine sent a message that is no DevTools message; it is dropped");
  } catch (const json::exception& error) {
    // Every field is checked before use; this is the last guard, so that no
    // message of the engine can end the program.
    log_record(LogLevel::Warn, kShellTarget,
               std::string("the web engine sent a message that cannot be used; it is dropped: ") + error.what());
  }
}

void ChromiumShell::write_commands() {
  while (!unsent_.empty() && engine_.command_fd() >= 0) {
    const ssize_t put = ::write(engine_.command_fd(), unsent_.data(), unsent_.size());
    if (put > 0) {
      unsent_.erase(0, static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    unsent_.clear();  // the engine's end is closed; reading tells the rest
    break;
  }
  if (command_notifier_) command_notifier_->setEnabled(!unsent_.empty() && engine_.command_fd() >= 0);
}

void ChromiumShell::read_output() {
  char buffer[16 * 1024];
  std::vector<std::string> lines;
  bool ended = false;
  for (;;) {
    const ssize_t got = ::read(engine_.output_fd(), buffer, sizeof buffer);
    if (got > 0) {
      output_lines_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), lines);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  if (ended) {
    output_lines_.finish(lines);
    output_notifier_->setEnabled(false);
    engine_.close_output_fd();
  }
  for (const std::string& line : lines) {
    if (const auto record = engine_log_.admit(line)) log_record(record->level, kEngineLogTarget, record->message);
    // The engine's last words that tell something: its routine chatter would crowd out why it ended.
    const EngineLine said = read_engine_line(line);
    if (said.message.empty() || said.routine) continue;
    last_output_.push_back(said.message);
    if (last_output_.size() > 3) last_output_.erase(last_output_.begin());
  }
}

void ChromiumShell::engine_closed() {
  if (stage_ == Stage::kEnding) return;
  const Stage was = stage_;
  stage_ = Stage::kEnding;
  message_notifier_->setEnabled(false);
  command_notifier_->setEnabled(false);
  engine_.close_message_fd();
  engine_.close_command_fd();
  if (was == Stage::kStarting && g_end_signal == 0) set_up_failed("the web engine closed its pipe during the set-up");
  // The window was closed: the engine ends on its own in a moment.
  await_engine_end();
}

// Waits for the engine's main process to end, on the pipe's end or on an end
// signal, whichever comes first; one that has not ended within 10 s is killed.
void ChromiumShell::await_engine_end() {
  if (end_timer_) return;
  end_timer_ = new QTimer(app_.get());
  QObject::connect(end_timer_, &QTimer::timeout, app_.get(), [this, waited = 0]() mutable {
    waited += 50;
    std::optional<EngineEnd> end = engine_.finished();
    if (!end && waited < kEngineEndTimeoutMs) return;
    if (!end) {
      log_record(LogLevel::Warn, kShellTarget, "the web engine did not end within 10 s; it is killed");
      end = engine_.kill_all();
    }
    end_timer_->stop();
    if (output_notifier_ && output_notifier_->isEnabled()) read_output();
    if (end->exited && end->code == 0) {
      finish(0);
    } else {
      std::string message = "the web engine ended with " + describe(*end);
      // Its last words, when they may not be in the log (routine lines are none of them).
      if (engine_log_.over_budget())
        for (const std::string& line : last_output_) message += "\n  web engine: " + line;
      log_record(LogLevel::Error, kShellTarget, message);
      finish(1);
    }
  });
  end_timer_->start(50);
}

void ChromiumShell::finish(int status) {
  if (const int sig = g_end_signal; sig != 0) {
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  app_->exit(status);
}

void ChromiumShell::set_up_failed(const std::string& what) {
  std::string message = "failed to set up the window main: " + what;
  // A moment for the engine to end on its own and say why.
  std::optional<EngineEnd> end;
  for (int i = 0; i < 40 && engine_.running() && !(end = engine_.finished()); ++i) ::usleep(50'000);
  if (end) message += " (the web engine ended with " + describe(*end) + ")";
  if (engine_.running()) engine_.kill_all();
  if (engine_.output_fd() >= 0) read_output();
  for (const std::string& line : last_output_) message += "\n  web engine: " + line;
  startup_failure(message);
}

int ChromiumShell::run() {
  QTimer::singleShot(0, app_.get(), [this] {
    if (auto started = start(); !started) startup_failure("failed to set up the window main: " + started.error());
  });
  const int status = app_->exec();
  delete call_server_;
  call_server_ = nullptr;
  if (engine_.running()) engine_.kill_all();
  return status;
}

}  // namespace lorvex::host
