/*
 * Takes the one-per-user lock: creates the profile folder, opens or creates the lock file in it
 * and keeps an exclusive flock on that descriptor in fd_ until the destructor closes it.
 */
#include "host/linux/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lorvex::host {

namespace {

// Formats an errno value as the system's message and its number, e.g. code 13 ends with "(os error
// 13)".
std::string system_text(int code) {
  char buffer[256];
  return std::string(strerror_r(code, buffer, sizeof buffer)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ProfileLock::take(Files& files, const std::filesystem::path& profile) {
  if (auto made = files.create_directories(profile); !made)
    return fail("the web view's folder " + profile.string() + " cannot be created: " + made.error().text);
  const std::filesystem::path file = profile / kProfileLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("the web view's lock " + file.string() + " cannot be opened: " + system_text(errno));
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK, so a second program ends
  // with a message instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK)
      return fail("lorvex is already running for this user (its web view folder " + profile.string() +
                  " is in use); the running window stays as it is");
    return fail("the web view's lock " + file.string() + " cannot be taken: " + system_text(code));
  }
  // Set only once locked: on every failure the descriptor is closed and fd_ stays -1.
  fd_ = fd;
  return {};
}

}  // namespace lorvex::host
