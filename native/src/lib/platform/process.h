#pragma once
// What the start-up and the shells need of the system: a thread with an exact
// stack size, standard streams that stay where the process was given them, and
// the desktop's default handler.
#include <cstddef>
#include <functional>
#include <string>

#include "lib/result.h"

namespace lorvex {

struct ThreadFailure {
  bool started = false;  // false: the thread could not be started; true: the wait failed
  std::string text;      // the system's error text
};

// Runs `work` on a thread of its own whose stack reservation is exactly
// `stack_size` bytes, and waits for it to end, without a time limit.
expected<void, ThreadFailure> run_on_thread(std::size_t stack_size, const char* name,
                                            const std::function<void()>& work);

// Readies the standard streams before anything else runs: a stream the process
// was started without gets a stand-in where the system needs one, so that
// nothing opened later takes its place, and every stream carries its bytes
// unchanged (a line ends in a line feed alone).
void prepare_standard_streams();

// Hands a web address or a file path to the desktop's default handler and does
// not wait for it; false when the handler could not be started.
bool open_with_desktop(const std::string& argument);

}  // namespace lorvex
