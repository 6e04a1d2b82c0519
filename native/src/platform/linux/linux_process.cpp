// Threads and standard streams for the start-up, on POSIX threads and descriptors.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace lorvex
