#pragma once
// Program start-up: `run` sets the logging plug-in and the command handler on the
// host builder, has the application context made from the compiled-in
// configuration on a thread of its own (8 MiB stack), builds the host and hands
// the main thread to its event loop. Every start-up failure ends the process
// with a message on standard error, also shown by the shell, and exit status 101.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/command_arguments.h"
#include "lib/config.h"
#include "lib/logging.h"
#include "lib/page_table.h"
#include "lib/result.h"

namespace lorvex {

inline constexpr int kStartupFailureStatus = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct PackageInfo {
  std::string_view name;  // names the log file
  SemanticVersion version;
  std::string_view build_name;
  std::string_view author;
  std::string_view description;
};

// Who may call the native commands: the window "main" showing a page of the
// program's own origin in its top frame, and only the granted commands.
struct AccessGrant {
  std::string_view window;
  std::string origin;  // "<scheme>://<host>"
  std::span<const std::string_view> commands;

  bool admits(std::string_view window_label, std::string_view page_origin, bool top_frame,
              std::string_view command) const;
};

struct ApplicationContext {
  const Configuration* configuration = nullptr;
  PageFileTable page_files;
  std::span<const std::uint8_t> window_icon;  // 32 x 32 RGBA
  PackageInfo package;
  AccessGrant grant;
  std::string origin;  // "<scheme>://<host>" of the program's own pages
};

// Puts the context together from values fixed at build time; reads nothing.
ApplicationContext build_context(PageFileTable page_files);

// One command call in typed form (the handler's typed entry).
using CommandHandler = std::function<Result<CommandResult>(AppHandle&, std::string_view name, CommandArguments args)>;

// The shell's settings that `run` changes; everything else stays the shell's default.
struct HostBuilder {
  LogFacility* log_plugin = nullptr;  // set up by the build, after the event loop exists, before any window
  CommandHandler command_handler;
};

// Sets up the builder's logging plug-in, when it has one, and installs it: what
// every shell does after its event loop exists and before any window. The error
// names the plug-in.
Result<void> set_up_log_plugin(HostBuilder& builder, AppHandle& handle, const ApplicationContext& context);

// The desktop shell as `run` drives it.
class HostShell {
 public:
  virtual ~HostShell() = default;
  // Makes the event loop, sets up the plug-ins (the error names the failing one).
  virtual Result<void> build(HostBuilder& builder, ApplicationContext context) = 0;
  // Runs the event loop until the last window is closed; the exit status.
  virtual int run() = 0;
  // Shows a fatal message of the start-up where the user sees it, besides its
  // line on standard error (which a program started from the desktop may not
  // have); nothing by default.
  virtual void show_fatal(const std::string& message) { (void)message; }
};

using ContextBuilder = std::function<ApplicationContext(PageFileTable)>;

// Runs `make` on a thread with an 8 MiB stack and waits for it. The error is the
// fatal message when the thread cannot be started; `completed` is false when
// `make` ended without a result.
struct ContextOutcome {
  bool completed = false;
  ApplicationContext context;
};
Result<ContextOutcome> make_context_on_thread(const ContextBuilder& make, PageFileTable page_files,
                                             std::size_t stack_size = kContextThreadStack);

// Never returns: the event loop's status when the window was closed, 101 on failure.
[[noreturn]] void run(HostShell& shell, const ContextBuilder& make = build_context,
                      PageFileTable page_files = compiled_page_files());

}  // namespace lorvex
