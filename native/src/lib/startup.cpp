#include "lib/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "lib/command_handler.h"

namespace lorvex {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(kStartupFailureStatus);
}

struct ContextJob {
  const ContextBuilder* make;
  PageFileTable page_files;
  ContextOutcome outcome;
};

void* context_thread_main(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->outcome.context = (*job->make)(std::move(job->page_files));
    job->outcome.completed = true;
  } catch (...) {
    job->outcome.completed = false;
  }
  return nullptr;
}

// A standard stream the process was started without keeps its number held by
// /dev/null: otherwise the next file opened (the log file, the window system's
// connection) would take the number, and standard output's lines would land in it.
void hold_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

bool AccessGrant::admits(std::string_view window_label, std::string_view page_origin, bool top_frame,
                         std::string_view command) const {
  if (!top_frame || window_label != window || page_origin != origin) return false;
  for (std::string_view granted : commands)
    if (granted == command) return true;
  return false;
}

ApplicationContext build_context(PageFileTable page_files) {
  const Configuration& config = compiled_configuration();
  const auto version = parse_semantic_version(config.version);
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
  context.grant = AccessGrant{config.windows.empty() ? std::string_view{} : config.windows.front().label,
                              context.origin, config.granted_commands};
  return context;
}

Result<ContextOutcome> make_context_on_thread(const ContextBuilder& make, PageFileTable page_files,
                                             std::size_t stack_size) {
  ContextJob job{&make, std::move(page_files), {}};
  pthread_attr_t attr;
  if (int code = pthread_attr_init(&attr); code != 0)
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(code));
  int code = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (code == 0) code = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (code != 0)
    return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(code) + " (os error " +
                std::to_string(code) + ")");
  pthread_setname_np(thread, "gen-app-context");
  if (int joined = pthread_join(thread, nullptr); joined != 0)
    return fail(std::string("failed to wait for the context thread: ") + std::strerror(joined));
  return std::move(job.outcome);
}

void run(HostShell& shell, const ContextBuilder& make, PageFileTable page_files) {
  hold_missing_standard_streams();
  HostBuilder builder;
  LogFacility log_plugin;  // built from its defaults; touches nothing until the host sets it up
  builder.log_plugin = &log_plugin;
  builder.command_handler = [](AppHandle& handle, std::string_view name, CommandArguments args) {
    return run_command(handle, name, std::move(args));
  };

  auto outcome = make_context_on_thread(make, std::move(page_files));
  if (!outcome) fatal("fatal runtime error: " + outcome.error());
  if (!outcome->completed) fatal("the generated application context failed during its creation");

  ApplicationContext context = std::move(outcome->context);
  if (auto built = shell.build(builder, std::move(context)); !built)
    fatal("error while running the application: " + built.error());
  const int status = shell.run();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace lorvex
