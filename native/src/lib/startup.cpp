/*
 * Starts the program. run readies the standard streams and fills a HostBuilder with the logging
 * plug-in and a handler that forwards each command to run_command. It then has the application
 * context made by a builder on a thread of its own, and lets the shell build the host and run its
 * event loop. Every failure on that path goes through fatal, which ends the process with status
 * 101. build_context is the default builder, and set_up_log_plugin is the step a shell's build
 * takes to set up and install the plug-in that run placed on the builder.
 */
#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "lib/command_handler.h"
#include "lib/platform/process.h"

namespace lorvex {

namespace {

[[noreturn]] void fatal(HostShell& shell, const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  // Flushed by hand because std::_Exit skips atexit handlers and static destructors and need not
  // flush open streams.
  std::fflush(stderr);
  shell.show_fatal(message);
  std::_Exit(kStartupFailureStatus);
}

}  // namespace

bool AccessGrant::admits(std::string_view window_label, std::string_view page_origin, bool top_frame,
                         std::string_view command) const {
  // A sub-frame, another window label or another origin is refused before the command list is
  // searched. An empty command list admits nothing.
  if (!top_frame || window_label != window || page_origin != origin) return false;
  for (std::string_view granted : commands)
    if (granted == command) return true;
  return false;
}

ApplicationContext build_context(PageFileTable page_files) {
  const Configuration& config = compiled_configuration();
  const auto version = parse_semantic_version(config.version);
  // Thrown, not returned: make_context_on_thread catches it and reports completed = false, which
  // run turns into a fatal message.
  if (!version) throw std::runtime_error("the version is not a semantic version");
  ApplicationContext context{
      .configuration = &config,
      .page_files = std::move(page_files),
      .window_icon = compiled_window_icon(),
      .package = {config.product_name, *version, config.package.build_name, config.package.author,
                  config.package.description},
      .grant = {},
      .origin = std::string(config.origin_scheme) + "://" + std::string(config.origin_host),
  };
  // Set after the initializer so that the grant copies the finished origin. With no windows
  // configured, the granted label is empty.
  context.grant = AccessGrant{config.windows.empty() ? std::string_view{} : config.windows.front().label,
                              context.origin, config.granted_commands};
  return context;
}

Result<ContextOutcome> make_context_on_thread(const ContextBuilder& make, PageFileTable page_files,
                                             std::size_t stack_size) {
  ContextOutcome outcome;
  // Captures by reference. This is sound because outcome is read only after run_on_thread has
  // waited for the thread to end.
  const std::function<void()> work = [&] {
    try {
      outcome.context = make(std::move(page_files));
      outcome.completed = true;
    } catch (...) {
      // Any exception, of whatever type, becomes completed = false instead of leaving the thread.
      outcome.completed = false;
    }
  };
  if (auto ran = run_on_thread(stack_size, "gen-app-context", work); !ran) {
    if (!ran.error().started) return fail("unable to create thread with 8MiB stack: " + ran.error().text);
    return fail("failed to wait for the context thread: " + ran.error().text);
  }
  return outcome;
}

void run(HostShell& shell, const ContextBuilder& make, PageFileTable page_files) {
  // Called first, before the logger or the shell can open anything that would take an absent
  // stream's place.
  prepare_standard_streams();
  HostBuilder builder;
  LogFacility log_plugin;  // built from its defaults; touches nothing until the host sets it up
  builder.log_plugin = &log_plugin;
  builder.command_handler = [](AppHandle& handle, std::string_view name, CommandArguments args) {
    return run_command(handle, name, std::move(args));
  };

  // Uses the default stack size from startup.h.
  auto outcome = make_context_on_thread(make, std::move(page_files));
  if (!outcome) fatal(shell, "fatal runtime error: " + outcome.error());
  if (!outcome->completed) fatal(shell, "the generated application context failed during its creation");

  ApplicationContext context = std::move(outcome->context);
  if (auto built = shell.build(builder, std::move(context)); !built)
    fatal(shell, "error while running the application: " + built.error());
  const int status = shell.run();
  std::fflush(stdout);
  std::exit(status);
}

Result<void> set_up_log_plugin(HostBuilder& builder, AppHandle& handle, const ApplicationContext& context) {
  // A builder without a plug-in counts as success, with nothing set up.
  if (!builder.log_plugin) return {};
  const Configuration& config = *context.configuration;
  auto ready = builder.log_plugin->set_up(handle.folders(), handle.files(), config.app_identifier, context.package.name);
  if (!ready) return fail("plug-in log: " + ready.error());
  // Installed only after set-up succeeded, so a failed set-up installs no logger.
  install_logger(builder.log_plugin);
  return {};
}

}  // namespace lorvex
