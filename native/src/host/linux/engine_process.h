#pragma once
// The web engine as a child of the program: started by its absolute path with
// the DevTools pipe on descriptors 3 (commands in) and 4 (messages out), its
// standard output and error on one pipe back to the program, in a process group
// of its own. It is killed with the program: the kernel kills it when the
// program's thread ends (PR_SET_PDEATHSIG), and the program kills the whole
// group when it ends or the engine's main process has ended.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace lorvex::host {

struct EngineLaunch {
  std::string program;  // absolute path
  std::vector<std::string> arguments{};
  int inherited_fd = -1;  // handed to the engine as descriptor 5 (the profile lock), or none
  std::vector<std::string> environment{};  // "NAME=value" set for the engine over the program's own
};

// How the engine's main process ended.
struct EngineEnd {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit status, or the signal's number
};

class EngineProcess {
 public:
  EngineProcess() = default;
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // The error names what failed: the program missing, or the system's refusal.
  Result<void> start(const EngineLaunch& launch);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int command_fd() const { return command_fd_; }  // write end; non-blocking
  int message_fd() const { return message_fd_; }  // read end; non-blocking
  int output_fd() const { return output_fd_; }    // the engine's stdout and stderr; non-blocking

  // Once the main process has ended: kills what is left of its group, reaps it
  // and says how it ended. Nothing while it still runs.
  std::optional<EngineEnd> finished();
  // Kills the whole group now and reaps the main process.
  EngineEnd kill_all();

  void close_command_fd();
  void close_message_fd();
  void close_output_fd();

 private:
  EngineEnd reap(int status);

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int message_fd_ = -1;
  int output_fd_ = -1;
};

// The engine's process group while one runs, for a signal handler or a fatal
// exit that has to take the engine along; 0 when none runs.
pid_t running_engine_group();

}  // namespace lorvex::host
