/*
 * Starts the engine in its own process group with three pipes placed on fixed descriptors in the
 * child: commands on 3, messages on 4, standard output and error together on 1 and 2, and an
 * optional inherited descriptor on 5. The parent keeps the other ends, nonblocking. finished polls
 * for the engine's end without blocking, while kill_all and the destructor kill the whole group
 * and reap it. The group id is also kept in an atomic that running_engine_group reads, zero
 * meaning no engine.
 */
#include "host/linux/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace lorvex::host {

namespace {

std::atomic<pid_t> g_engine_group{0};

std::string system_text(int code) {
  char buffer[256];
  // The char* return marks the GNU strerror_r, which may return a static string instead of filling
  // buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void become_engine(const char* program, char* const* argv, char* const* envp, pid_t parent, int command_read,
                                int message_write, int output_write, int inherited) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the program ended before the line above
  // Out of the way of 0..5 first, so that no dup2 below overwrites another.
  const int high_command = ::fcntl(command_read, F_DUPFD, 10);
  const int high_message = ::fcntl(message_write, F_DUPFD, 10);
  const int high_output = ::fcntl(output_write, F_DUPFD, 10);
  const int high_inherited = inherited >= 0 ? ::fcntl(inherited, F_DUPFD, 10) : -1;
  // Any failure here exits with 127, the same status as a failed execve below.
  if (high_command < 0 || high_message < 0 || high_output < 0 || (inherited >= 0 && high_inherited < 0)) ::_exit(127);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 clears close-on-exec on its target, so descriptors 0 to 4 stay open across execve
  // although every pipe was made with O_CLOEXEC.
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(high_output, 1) < 0 || ::dup2(high_output, 2) < 0 ||
      ::dup2(high_command, 3) < 0 || ::dup2(high_message, 4) < 0)
    ::_exit(127);
  if (high_inherited >= 0 && ::dup2(high_inherited, 5) < 0) ::_exit(127);
  // The program ignores SIGPIPE; the engine starts with every signal as the system sets it.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // signal fails for SIGKILL and SIGSTOP; the error is ignored.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

pid_t running_engine_group() { return g_engine_group.load(); }

// Only a still-running engine is killed and reaped; then whichever parent ends remain are closed.
EngineProcess::~EngineProcess() {
  if (pid_ > 0) kill_all();
  close_command_fd();
  close_message_fd();
  close_output_fd();
}

Result<void> EngineProcess::start(const EngineLaunch& launch) {
  // Checked before fork so that a missing engine gives a readable error rather than a child
  // exiting with 127.
  if (::access(launch.program.c_str(), X_OK) != 0)
    return fail("the web engine " + launch.program + " cannot be run: " + system_text(errno));
  std::vector<std::string> args;
  args.push_back(launch.program);
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = launch.environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name keeps its '=', so "PATH=/bin" is replaced only by an own entry starting "PATH=",
    // not "PATHX=". An entry with no '=' gives npos + 1 = 0, an empty name, and is dropped
    // whenever launch.environment has any entry.
    const std::string_view name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& own : launch.environment) replaced = replaced || std::string_view(own).starts_with(name);
    if (!replaced) env.emplace_back(text);
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int commands[2] = {-1, -1};
  int messages[2] = {-1, -1};
  int output[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {commands, messages, output})
      for (int i = 0; i < 2; ++i) close_fd(pair[i]);
  };
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(messages, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    const int code = errno;
    close_all();
    return fail("the web engine's pipes cannot be made: " + system_text(code));
  }
  // Taken before fork so the child can compare it with getppid after setting its death signal.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    close_all();
    return fail("the web engine cannot be started: " + system_text(code));
  }
  // argv and envp were built before fork because the child must not allocate.
  if (pid == 0) become_engine(argv[0], argv.data(), envp.data(), parent, commands[0], messages[1], output[1], launch.inherited_fd);
  // Both sides set the group, so that it exists before anyone signals it.
  ::setpgid(pid, pid);
  pid_ = pid;
  g_engine_group.store(pid);
  // The child's ends are closed here so that the engine's end gives end-of-file on the parent's
  // reads.
  close_fd(commands[0]);
  close_fd(messages[1]);
  close_fd(output[1]);
  command_fd_ = commands[1];
  message_fd_ = messages[0];
  output_fd_ = output[0];
  // Reads and writes from the event loop then return at once on an empty or full pipe.
  for (int fd : {command_fd_, message_fd_, output_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {};
}

EngineEnd EngineProcess::reap(int status) {
  pid_ = -1;
  g_engine_group.store(0);
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  // A normal exit gives its code; a signal gives its number; anything else gives 0.
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

std::optional<EngineEnd> EngineProcess::finished() {
  if (pid_ <= 0) return std::nullopt;
  // Looked at without reaping: while the main process is a zombie its group
  // cannot be taken by anyone else, so killing the group hits only the engine.
  siginfo_t info{};
  // With WNOHANG and no ended child, si_pid stays 0, which also means the engine still runs.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Retried while interrupted, so status is the engine's own.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return reap(status);
}

EngineEnd EngineProcess::kill_all() {
  if (pid_ <= 0) return {};
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return reap(status);
}

// close_fd leaves the field at -1, so a second call does nothing.
void EngineProcess::close_command_fd() { close_fd(command_fd_); }
void EngineProcess::close_message_fd() { close_fd(message_fd_); }
void EngineProcess::close_output_fd() { close_fd(output_fd_); }

}  // namespace lorvex::host
