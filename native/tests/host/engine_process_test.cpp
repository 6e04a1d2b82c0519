// The engine's process as the shell runs it, with a shell script standing in
// for the engine: the pipe's descriptors, what the engine inherits, and that
// nothing of its process group outlives it.
#include "host/linux/engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace lorvex::host {
namespace {

// The processes whose group is `group`.
int members_of(pid_t group) {
  int found = 0;
  // Each numeric entry under /proc is a process; other entries are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Zombies are not counted: they have ended and only wait to be reaped.
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z')
      ++found;
  }
  return found;
}

// Polls 100 ms at a time for up to 10 seconds and stops at end of file or an error, so it can
// return fewer than want bytes.
std::string read_some(int fd, std::size_t want) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(EngineProcess, TheEngineReadsDescriptor3WritesDescriptor4AndInheritsTheLockAndItsVariables) {
  // Opened with O_CLOEXEC, so its showing up as descriptor 5 in the script proves start() passes
  // it on explicitly.
  const int lock = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EngineProcess engine;
  // Echoes one message back, then says what it was given.
  const std::string script =
      "head -c 5 <&3 >&4; [ -e /proc/self/fd/5 ] && echo lock; echo \"$LORVEX_TEST_VALUE\"; "
      "[ -e /proc/self/fd/6 ] || echo no-other";
  ASSERT_TRUE(engine.start({.program = "/bin/sh",
                            .arguments = {"-c", script},
                            .inherited_fd = lock,
                            .environment = {"LORVEX_TEST_VALUE=given"}}));
  ::close(lock);
  ASSERT_EQ(::write(engine.command_fd(), "ping\0", 5), 5);
  EXPECT_EQ(read_some(engine.message_fd(), 5), std::string("ping\0", 5));
  // 20 bytes is "lock\n" (5), "given\n" (6) and "no-other\n" (9).
  EXPECT_EQ(read_some(engine.output_fd(), 20), "lock\ngiven\nno-other\n");
  std::optional<EngineEnd> end;
  // Polls finished() for up to 200 × 25 ms, 5 seconds.
  for (int i = 0; i < 200 && !(end = engine.finished()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_FALSE(engine.running());
}

TEST(EngineProcess, WhatTheEngineStartedEndsWithItsMainProcess) {
  EngineProcess engine;
  // The main process ends at once; what it started would run on for a minute.
  ASSERT_TRUE(engine.start({.program = "/bin/sh", .arguments = {"-c", "sleep 60 & sleep 60 & exit 3"}}));
  // The engine's pid serves as its group id, so it leads its own group, which
  // running_engine_group() reports while it runs and drops to 0 once it has ended.
  const pid_t group = engine.pid();
  EXPECT_EQ(running_engine_group(), group);
  std::optional<EngineEnd> end;
  for (int i = 0; i < 200 && !(end = engine.finished()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 3);
  EXPECT_EQ(running_engine_group(), 0);
  // The background sleeps may take a moment to be killed after the main process ends, so this
  // waits up to 100 × 20 ms.
  for (int i = 0; i < 100 && members_of(group) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(members_of(group), 0);
}

TEST(EngineProcess, KillingTheEngineTakesItsWholeGroup) {
  EngineProcess engine;
  // The shell and its two sleeps make three members of the group.
  ASSERT_TRUE(engine.start({.program = "/bin/sh", .arguments = {"-c", "sleep 60 & sleep 60; exit 0"}}));
  const pid_t group = engine.pid();
  for (int i = 0; i < 100 && members_of(group) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(members_of(group), 3);
  const EngineEnd end = engine.kill_all();
  EXPECT_FALSE(end.exited);
  // A killed engine did not exit; its code is the signal, SIGKILL.
  EXPECT_EQ(end.code, SIGKILL);
  for (int i = 0; i < 100 && members_of(group) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(members_of(group), 0);
}

TEST(EngineProcess, AProgramThatCannotRunIsRefusedBeforeAnythingStarts) {
  EngineProcess engine;
  auto started = engine.start({.program = "/nonexistent/chromium"});
  ASSERT_FALSE(started);
  // The failure carries errno 2 and its text, and no process is left running.
  EXPECT_EQ(started.error(), "the web engine /nonexistent/chromium cannot be run: No such file or directory (os error 2)");
  EXPECT_FALSE(engine.running());
}

}  // namespace
}  // namespace lorvex::host
