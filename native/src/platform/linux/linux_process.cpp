// Threads and standard streams for the start-up, on POSIX threads and
// descriptors; the desktop's opener through xdg-open.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/platform/process.h"
#include "platform/linux/linux_services.h"

namespace lorvex {
namespace {

struct ThreadStart {
  const char* name;
  const std::function<void()>* work;
};

// The thread names itself before its work starts: named from outside, the work
// could already run (and read its name) before the name is set.
void* thread_main(void* raw) {
  const auto* start = static_cast<const ThreadStart*>(raw);
  pthread_setname_np(pthread_self(), start->name);
  (*start->work)();
  return nullptr;
}

}  // namespace

expected<void, ThreadFailure> run_on_thread(std::size_t stack_size, const char* name,
                                            const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int code = pthread_attr_init(&attr); code != 0)
    return unexpected(ThreadFailure{false, linux_platform::system_error_text(code)});
  int code = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  ThreadStart start{name, &work};
  if (code == 0) code = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (code != 0) return unexpected(ThreadFailure{false, linux_platform::system_error_text(code)});
  if (int joined = pthread_join(thread, nullptr); joined != 0)
    return unexpected(ThreadFailure{true, linux_platform::system_error_text(joined)});
  return {};
}

// A standard stream the process was started without keeps its number held by
// /dev/null: otherwise the next file opened (the log file, the window system's
// connection) would take the number, and standard output's lines would land in it.
void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool open_with_desktop(const std::string& argument) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  // Its own session: the opener outlives the program and gets none of its signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string program = "xdg-open";
  std::string given = argument;
  char* arguments[] = {program.data(), given.data(), nullptr};
  pid_t child = -1;
  const int failed = posix_spawnp(&child, "xdg-open", nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return false;
  // Reaped apart, so that no finished opener is left behind.
  std::thread([child] { while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
  return true;
}

}  // namespace lorvex
