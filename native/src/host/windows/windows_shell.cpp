/*
 * Sets up and runs the Windows host. build keeps the builder and context, makes the app handle and
 * sets up logging. run checks the configuration, starts COM, finds the web view's data folder and
 * makes a random call token, then wires a Bridge to a WebViewWindow and enters the message loop.
 * Each start-up failure, the window's own included, ends in startup_failure.
 */
#include "host/windows/windows_shell.h"

#include <cstdio>
#include <cstdlib>

#include "lib/bridge_script.h"
#include "lib/link_rules.h"
#include "lib/logging.h"
#include "lib/platform/desktop.h"
#include "lib/platform/process.h"
#include "platform/windows/windows_platform.h"

namespace lorvex::host {
namespace {

constexpr char kCallPath[] = "/.host/call";
// 256 MiB, which is 268,435,456 bytes. The same limit goes to the page-side script and to the
// window, so neither side sends a frame the other would refuse.
constexpr std::uint64_t kMaxFrame = std::uint64_t{256} * 1024 * 1024;

}  // namespace

Result<void> WindowsShell::build(HostBuilder& builder, ApplicationContext context) {
  builder_ = std::move(builder);
  context_ = std::move(context);
  const Configuration& config = *context_.configuration;
  handle_ = make_windows_app_handle(std::string(config.app_identifier));
  // The logging plug-in, last before any window.
  return set_up_log_plugin(builder_, *handle_, context_);
}

void WindowsShell::startup_failure(const std::string& message) {
  // The streams are flushed by hand because std::_Exit runs no destructors or atexit handlers and
  // need not flush stdio buffers.
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  show_fatal(message);
  std::_Exit(kStartupFailureStatus);
}

void WindowsShell::show_fatal(const std::string& message) {
  // The title comes from the compiled configuration, not from what build stored: the first
  // window's title, or else the product name.
  const Configuration& config = compiled_configuration();
  const std::wstring title = com::wide(config.windows.empty() ? config.product_name : config.windows.front().title);
  MessageBoxW(nullptr, com::wide(message).c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::string WindowsShell::answer(std::string_view frame) { return bridge_->answer(frame); }

void WindowsShell::open_link(std::string_view url) {
  std::optional<std::filesystem::path> downloads;
  if (auto folder = handle_->folders().downloads()) downloads = *folder;
  // A refused link is dropped without a record: the log gets nothing of the page's.
  if (auto target = external_open_for(url, downloads)) {
    // A received file goes through open_received_file and anything else through the desktop with
    // the target's argument. The warning names neither, so no page text reaches the log.
    const bool started = target->received_file ? open_received_file(*target->received_file) : open_with_desktop(target->argument);
    if (!started) log_record(LogLevel::Warn, "lorvex::host::windows::links", "the desktop's default handler did not start");
  }
}

int WindowsShell::run() {
  const Configuration& config = *context_.configuration;
  // startup_failure never returns, so front() below always has a window.
  if (config.windows.empty()) startup_failure("failed to set up the window main: no window in the configuration");
  const WindowConfig& window = config.windows.front();
  const std::string label(window.label);
  become_dpi_aware();
  // WebView2 needs a single-threaded apartment on the thread that makes the window.
  if (const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(result))
    startup_failure("failed to set up the window " + label + ": COM: " + hresult_text(result));

  // The web view's own storage, local to this machine and apart from the data files.
  auto local = handle_->folders().local_app_data();
  if (!local) startup_failure("failed to set up the window " + label + ": the web view's user data folder: " + local.error());
  // The 32 random bytes become a 64-character token, two lowercase hex digits per byte: 167 gives
  // 'a' from 167>>4 = 10 and '7' from 167&15 = 7.
  std::uint8_t secret[32];
  if (auto filled = handle_->random().fill(secret); !filled)
    startup_failure("failed to set up the window " + label + ": the call token: " + filled.error());
  std::string token;
  for (std::uint8_t byte : secret) {
    static constexpr char kHex[] = "0123456789abcdef";
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }

  // The bridge is made before window_ exists, so open_link and page_origin check it first. An
  // empty origin then fails the grant's origin check.
  Bridge::Calls calls{
      .command = [this](std::string_view name, CommandArguments args) {
        return builder_.command_handler(*handle_, name, std::move(args));
      },
      // A call's link opens once the call has been answered (the window posts it).
      .open_link = [this](std::string_view url) {
        if (window_) window_->post([this, url = std::string(url)] { open_link(url); });
      },
      .page_origin = [this] { return window_ ? window_->page_origin() : std::string(); },
  };
  bridge_ = std::make_unique<Bridge>(&context_.grant, label, std::move(calls));
  // The POST carrier leaves the port unused. The header name is narrowed from the same constant
  // the window checks.
  const std::string script = bridge_script(BridgeScriptSettings{
      .origin = context_.origin,
      .global_name = std::string(config.page_side_global),
      .token = token,
      .port = 0,
      .max_frame = kMaxFrame,
      .carrier = BridgeCarrier::kPost,
      .call_path = kCallPath,
      .token_header = com::narrow(kCallTokenHeader),
  });

  WebViewWindowSettings settings{
      .label = label,
      .title = std::string(window.title),
      .width = window.width,
      .height = window.height,
      .origin = context_.origin,
      .page = std::string(window.page),
      .user_data_folder = *local / std::string(config.app_identifier) / "webview",
      .script = script,
      .call_path = kCallPath,
      .call_token = token,
      .max_frame = kMaxFrame,
  };
  WebViewWindowServices services{
      .create_environment = CreateCoreWebView2EnvironmentWithOptions,
      .pages = &context_.page_files,
      .answer = [this](std::string_view frame) { return answer(frame); },
      .open_link = [this](std::string_view url) { open_link(url); },
      .fail = [this](const std::string& message) { startup_failure(message); },
  };
  // window_ is set before start(), so the bridge's callbacks can reach the window once the engine
  // begins answering.
  window_ = std::make_unique<WebViewWindow>(std::move(settings), std::move(services));
  window_->start();
  return WebViewWindow::run_message_loop();
}

}  // namespace lorvex::host
