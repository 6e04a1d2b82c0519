/*
 * Runs the desktop shell on Qt WebEngine: build() installs the Qt message handler, registers the
 * own scheme and creates the QApplication and the app handle, and run() starts the loop, whose
 * first turn calls create_main_window() to build the persistent profile, the scheme handler, the
 * page, the loopback call server and the injected bridge script before showing the view. Page
 * calls arrive as frames at the CallServer, pass through the Bridge to the builder's command
 * handler, and the Bridge's reply goes back to the server. Until the window exists, Qt's messages
 * are also kept for a fatal start-up report. tear_down() deletes the Qt objects from run() and
 * again from the destructor, where the nulled pointers leave nothing to delete twice.
 */
#include "host/qt_shell.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

#include "host/call_server.h"
#include "host/host_page.h"
#include "host/scheme_handler.h"
#include "lib/bridge.h"
#include "lib/bridge_script.h"
#include "lib/link_rules.h"
#include "lib/platform/process.h"
#include "platform/linux/linux_platform.h"

namespace lorvex::host {

namespace {

// While the host is being built a fatal message of Qt ends the start-up with
// status 101; afterwards Qt's messages are the platform's log records.
std::atomic<bool> g_starting{true};
// Serializes use of the early messages, as Qt may call the handler from any thread that logs.
std::mutex g_early_lock;
std::vector<std::string> g_early_messages;

// Writes the message to stderr and ends with _Exit, so no destructor or atexit handler runs over a
// half-built Qt state.
[[noreturn]] void startup_failure(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kStartupFailureStatus);
}

// Critical and fatal messages both become Error; the final return covers values outside the enum.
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

// During start-up a fatal message ends the process with the kept messages joined before it, e.g.
// "error while running the application: A; B; C"; startup_failure does not return, so that message
// gets no log record. Every other message becomes a record under "qt::" plus Qt's category,
// "qt::default" when it has none.
void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = message.toStdString();
  if (g_starting.load()) {
    std::lock_guard lock(g_early_lock);
    if (type == QtFatalMsg) {
      std::string all = "error while running the application: ";
      for (const std::string& early : g_early_messages) all += early + "; ";
      startup_failure(all + text);
    }
    // At most the first 8 non-debug messages are kept, which bounds the fatal report's length.
    if (type != QtDebugMsg && g_early_messages.size() < 8) g_early_messages.push_back(text);
  }
  const char* category = context.category && *context.category ? context.category : "default";
  log_record(level_of(type), std::string("qt::") + category, text);
}

// QApplication keeps references to argc and argv for its whole life, so they are static; it sees
// only the name, never the real command line.
int g_argc = 1;
char g_argv0[] = "lorvex";
char* g_argv[] = {g_argv0, nullptr};

// Four 64-bit values from the system generator, each in hexadecimal padded to 16 digits, make a
// 64-character token; e.g. 0xff becomes "00000000000000ff".
QString random_token() {
  QString token;
  for (int i = 0; i < 4; ++i) token += QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
  return token;
}

// A named profile opens its first store in Qt's standard data folder
// (~/.local/share/<app>/QtWebEngine/...) before any path of its own can be set.
// Only for that moment the data folder names one inside the web view's folder;
// the variable is then as it was.
template <class Make>
auto with_data_home(const std::filesystem::path& folder, Make make) {
  static constexpr char kVariable[] = "XDG_DATA_HOME";
  const bool was_set = qEnvironmentVariableIsSet(kVariable);
  const QByteArray before = qgetenv(kVariable);
  qputenv(kVariable, QFile::encodeName(QString::fromStdString(folder.string())));
  auto made = make();
  // A variable that was set, even empty, is set back; only one that was absent is removed.
  if (was_set) {
    qputenv(kVariable, before);
  } else {
    qunsetenv(kVariable);
  }
  return made;
}

}  // namespace

QtShell::QtShell() = default;

// Covers a shell whose run() was never reached or left early.
QtShell::~QtShell() { tear_down(); }

// The order matters: the message handler first to catch Qt's start-up messages, the scheme and the
// application attributes before the QApplication is made.
Result<void> QtShell::build(HostBuilder& builder, ApplicationContext context) {
  builder_ = std::move(builder);
  context_ = std::move(context);
  const Configuration& config = *context_.configuration;
  // A closed pipe on standard output must not end the process from inside a log write.
  std::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(qt_message);

  // The own origin's scheme exists before the application object, as the engine requires.
  QWebEngineUrlScheme scheme(QByteArray(config.origin_scheme.data(), static_cast<qsizetype>(config.origin_scheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  // Qt WebEngine needs this attribute set before the QApplication is constructed.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication::setApplicationName(QString::fromUtf8(config.product_name.data(), static_cast<qsizetype>(config.product_name.size())));
  QApplication::setApplicationVersion(QString::fromUtf8(config.version.data(), static_cast<qsizetype>(config.version.size())));
  QApplication::setDesktopFileName(QString::fromUtf8(config.app_identifier.data(), static_cast<qsizetype>(config.app_identifier.size())));
  app_ = std::make_unique<QApplication>(g_argc, g_argv);
  // Closing the view, the only window, ends app_->exec() and so run().
  app_->setQuitOnLastWindowClosed(true);

  handle_ = make_linux_app_handle(std::string(config.app_identifier));

  // The logging plug-in, last before any window.
  return set_up_log_plugin(builder_, *handle_, context_);
}

// Only the first configured window is built; it fails on an empty list, on no local app data
// folder, on a profile that is off the record, or on a call server that cannot listen, and run()
// turns any failure into a start-up exit.
Result<void> QtShell::create_main_window() {
  const Configuration& config = *context_.configuration;
  if (config.windows.empty()) return fail("no window in the configuration");
  const WindowConfig& window = config.windows.front();

  auto base = handle_->folders().local_app_data();
  if (!base) return fail("web view storage: " + base.error());
  // The web view's own storage, apart from the data files' folder.
  const std::filesystem::path storage = *base / std::string(config.app_identifier) / "webview";

  // Parented to app_, yet tear_down deletes it explicitly before app_.
  profile_ = with_data_home(storage, [this] { return new QWebEngineProfile(QStringLiteral("lorvex"), app_.get()); });
  profile_->setPersistentStoragePath(QString::fromStdString((storage / "storage").string()));
  profile_->setCachePath(QString::fromStdString((storage / "cache").string()));
  profile_->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
  // Checked after the paths are set; with a base B and identifier X the stores lie in
  // B/X/webview/storage and B/X/webview/cache.
  if (profile_->isOffTheRecord()) return fail("web view storage is not persistent");

  const QString host = QString::fromUtf8(config.origin_host.data(), static_cast<qsizetype>(config.origin_host.size()));
  // Reads context_.page_files through a pointer, so context_ must outlive it; the profile owns the
  // handler.
  scheme_handler_ = new PageSchemeHandler(&context_.page_files, host, profile_);
  profile_->installUrlSchemeHandler(QByteArray(config.origin_scheme.data(), static_cast<qsizetype>(config.origin_scheme.size())),
                                    scheme_handler_);

  const QString origin = QString::fromStdString(context_.origin);
  page_ = new HostPage(profile_, origin, [this](const QUrl& url) { open_link(url.toString().toStdString()); });
  QWebEngineSettings* settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  // A new window, which the desktop's handler opens, needs the user's click.
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);

  // The page's calls: one WebSocket on the loopback, its token only in the
  // script injected into the top frame of the own origin.
  const QString token = random_token();
  const QString label = QString::fromUtf8(window.label.data(), static_cast<qsizetype>(window.label.size()));
  // page_origin reads the page's URL at call time, so a call is judged by where the page is then,
  // not where it started.
  Bridge::Calls calls{
      .command = [this](std::string_view name, CommandArguments args) {
        return builder_.command_handler(*handle_, name, std::move(args));
      },
      .open_link = [this](std::string_view url) { open_link(url); },
      .page_origin = [this] { return origin_of(page_->url().toString(QUrl::FullyEncoded).toStdString()); },
  };
  bridge_ = std::make_unique<Bridge>(&context_.grant, label.toStdString(), std::move(calls));
  CallServer::Settings server_settings{.origin = origin, .token = token.toUtf8()};
  // Read before server_settings is moved away; the same limit goes into the script so both ends
  // agree.
  const qint64 max_frame = server_settings.max_message;
  // Each frame is answered synchronously by the Bridge and its reply returned as bytes to the
  // server.
  call_server_ = new CallServer(std::move(server_settings), [this](const QByteArray& frame) {
    const std::string reply = bridge_->answer(std::string_view(frame.constData(), static_cast<std::size_t>(frame.size())));
    return QByteArray(reply.data(), static_cast<qsizetype>(reply.size()));
  }, app_.get());
  if (!call_server_->listen()) return fail("the page's call server cannot listen on the loopback");
  const QString global = QString::fromUtf8(config.page_side_global.data(), static_cast<qsizetype>(config.page_side_global.size()));
  QWebEngineScript script;
  script.setName(QStringLiteral("lorvex-host"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  // Inserted at document creation in the main world of the top frame only: it runs before the
  // page's own scripts and no subframe gets the token.
  script.setRunsOnSubFrames(false);
  script.setSourceCode(QString::fromStdString(bridge_script({.origin = context_.origin,
                                                             .global_name = global.toStdString(),
                                                             .token = token.toStdString(),
                                                             .port = call_server_->port(),
                                                             .max_frame = static_cast<std::uint64_t>(max_frame)})));
  page_->scripts().insert(script);

  view_ = new QWebEngineView();
  view_->setObjectName(label);
  view_->setPage(page_);
  view_->setWindowTitle(QString::fromUtf8(window.title.data(), static_cast<qsizetype>(window.title.size())));
  // The bytes are read as kWindowIconSide by kWindowIconSide RGBA pixels, four bytes each with
  // packed rows; the QImage wraps them without a copy.
  const QImage icon(context_.window_icon.data(), static_cast<int>(kWindowIconSide), static_cast<int>(kWindowIconSide),
                    static_cast<int>(kWindowIconSide * 4), QImage::Format_RGBA8888);
  view_->setWindowIcon(QIcon(QPixmap::fromImage(icon)));
  view_->resize(window.width, window.height);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // A page's window.close() closes the view, which as the last window quits the loop.
  QObject::connect(page_, &QWebEnginePage::windowCloseRequested, view_, &QWidget::close);
  const QString page = QString::fromUtf8(window.page.data(), static_cast<qsizetype>(window.page.size()));
  page_->load(QUrl(origin + "/" + page));
  view_->show();
  view_->activateWindow();
  return {};
}

// Without a downloads folder from the platform, external_open_for decides with none.
void QtShell::open_link(std::string_view url) {
  std::optional<std::filesystem::path> downloads;
  if (auto folder = handle_->folders().downloads()) downloads = *folder;
  // A refused link is dropped without a record: the log gets nothing of the page's.
  if (auto target = external_open_for(url, downloads)) {
    // Only a failed start of the opener is logged, never the URL.
    if (!open_with_desktop(target->argument)) log_record(LogLevel::Warn, "lorvex::host::links", "the desktop's opener did not start");
  }
}

int QtShell::run() {
  // A zero-delay timer builds the window inside the running loop; Qt's messages stop counting as
  // start-up only once it succeeded.
  QTimer::singleShot(0, app_.get(), [this] {
    if (auto created = create_main_window(); !created) startup_failure("failed to set up the window main: " + created.error());
    g_starting.store(false);
  });
  const int status = app_->exec();
  tear_down();
  return status;
}

// Each pointer is nulled after its delete, so the destructor's second call deletes nothing twice.
void QtShell::tear_down() {
  // Pages go before their profile, the profile before the application object.
  delete call_server_;
  call_server_ = nullptr;
  delete view_;
  view_ = nullptr;
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
  app_.reset();
}

}  // namespace lorvex::host
