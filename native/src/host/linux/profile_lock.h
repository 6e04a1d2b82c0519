#pragma once
// One program per user: the web view's profile folder holds a lock file that
// the running program (and its engine, which inherits it) keeps locked. A
// second program finds it locked before it starts an engine of its own, which
// would otherwise hand its start-up to the first engine.
#include <filesystem>

#include "lib/platform/files.h"
#include "lib/result.h"

namespace lorvex::host {

inline constexpr const char* kProfileLockName = "lorvex.lock";

class ProfileLock {
 public:
  ProfileLock() = default;
  ~ProfileLock();
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

  // Creates the folder when missing (through `files`, as the program's other
  // folders: private to the user) and takes the lock; the error says that
  // another program holds it, or what the system refused.
  Result<void> take(Files& files, const std::filesystem::path& profile);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace lorvex::host
