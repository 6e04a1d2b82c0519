/*
 * Provides file access over POSIX calls: PosixFile owns one descriptor, retries reads and writes
 * interrupted by signals, and reports size, identity, sync and close. open_with makes every
 * PosixFile, adding O_CLOEXEC after rejecting paths that hold a NUL. The PosixFiles methods open,
 * create, list, rename, remove and sync through it and turn errno into SysError results.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/error_texts.h"
#include "lib/path_text.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

// Reads errno when called, so it must come straight after the failing system call.
lorvex::unexpected<SysError> last_error() { return lorvex::unexpected(sys_error(errno)); }

class PosixFile final : public OpenFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  // A destructor cannot report, so any close error here is dropped; call close() first to see it.
  ~PosixFile() override { (void)close(); }
  int fd() const { return fd_; }

  // One write call: it may take fewer bytes than given, so callers loop on the count.
  SysResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  // Returns 0 at end of file.
  SysResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  // nullopt for anything not a regular file, whose st_size is no length to read.
  std::optional<std::uint64_t> size() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  SysResult<FileIdentity> identity() override {
    struct statx st{};
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return last_error();
    // The next new file soon gets a removed file's inode number; its generation
    // (ext4, xfs, btrfs) or else its birth time tells the two apart.
    FileIdentity identity{(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor, st.stx_ino};
    unsigned int version = 0;
    if (::ioctl(fd_, FS_IOC_GETVERSION, &version) == 0) {
      identity.generation = version;
    } else if (st.stx_mask & STATX_BTIME) {
      // Birth time in nanoseconds: 10 s and 5 ns give 10000000005.
      identity.generation =
          static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
    } else {
      // With neither value, known is false so callers cannot rely on generation.
      identity.known = false;
    }
    return identity;
  }

  SysResult<void> sync() override {
    if (::fsync(fd_) != 0) return last_error();
    return {};
  }

  SysResult<void> close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Marked closed before closing, so a second close, such as the destructor's, never touches a
    // number the system may have handed out again. An EINTR report counts as success.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

// Retries only on EINTR; O_CLOEXEC keeps the descriptor from passing into started programs.
SysResult<std::unique_ptr<OpenFile>> open_with(const std::filesystem::path& path, int flags, mode_t mode) {
  if (has_nul(path)) return lorvex::unexpected(sys_error(EINVAL));
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<PosixFile>(fd);
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

// Only checks that the path can be stat'ed, following links; nothing is returned.
SysResult<void> PosixFiles::attributes(const std::filesystem::path& path) {
  if (has_nul(path)) return lorvex::unexpected(sys_error(EINVAL));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return {};
}

// Folders get mode 0700. An existing folder is fine; a non-folder part way along fails with
// ENOTDIR, and one at the end keeps EEXIST. "/a/b" makes "/a", then "/a/b"; the root is never
// made.
SysResult<void> PosixFiles::create_directories(const std::filesystem::path& path) {
  if (has_nul(path)) return lorvex::unexpected(sys_error(EINVAL));
  const std::string& text = path.native();
  if (text.empty()) return lorvex::unexpected(sys_error(ENOENT));
  // Outermost first; each prefix ending at a separator (and the whole path) is
  // one folder to make.
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i != text.size() && text[i] != '/') continue;
    // Skips the root and prefixes ending in a doubled or trailing separator, such as "/a/" in
    // "/a//b".
    if (text[i - 1] == '/') continue;
    std::string prefix = text.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      struct stat st{};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (i != text.size()) err = ENOTDIR;
    }
    return lorvex::unexpected(sys_error(err));
  }
  return {};
}

SysResult<std::unique_ptr<OpenFile>> PosixFiles::open_read(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO planted under the name would hold the caller until
  // something wrote to it.
  auto opened = open_with(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) return opened;
  // Safe cast: open_with only ever makes PosixFile.
  auto& file = static_cast<PosixFile&>(**opened);
  struct stat st{};
  // Checks the object actually opened, not whatever the name points at later.
  if (::fstat(file.fd(), &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return lorvex::unexpected(sys_error(EISDIR));
  // FIFOs, devices and sockets get errno 0 with their own text.
  if (!S_ISREG(st.st_mode)) return lorvex::unexpected(SysError{0, texts::kNotRegularFile});
  // Restores blocking reads once the file is known to be regular.
  if (::fcntl(file.fd(), F_SETFL, ::fcntl(file.fd(), F_GETFL) & ~O_NONBLOCK) != 0) return last_error();
  return opened;
}

SysResult<std::unique_ptr<OpenFile>> PosixFiles::create_new(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST when anything exists at the name, a link included; 0600 leaves the
  // file to its owner (less the umask).
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

SysResult<std::unique_ptr<OpenFile>> PosixFiles::open_append(const std::filesystem::path& path) {
  // Creates a missing file and follows links at the name.
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
}

SysResult<std::unique_ptr<OpenFile>> PosixFiles::open_append_existing(const std::filesystem::path& path) {
  // O_NONBLOCK only keeps the open from waiting; appends to a file ignore it.
  return open_with(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0);
}

SysResult<std::vector<FolderEntry>> PosixFiles::list_folder(const std::filesystem::path& folder) {
  auto opened = open_with(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return lorvex::unexpected(opened.error());
  auto& handle = static_cast<PosixFile&>(**opened);
  // closedir closes the descriptor fdopendir took, while handle keeps its own for fstatat and
  // closes it when destroyed.
  int fd = ::dup(handle.fd());
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return lorvex::unexpected(sys_error(err));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // Cleared so a null from readdir tells end of listing (errno still 0) from an error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Gone since the listing, or unreadable: not an entry to act on.
    if (::fstatat(handle.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // Links are not followed, so a link to a file is listed as not regular.
    entries.push_back(FolderEntry{name, S_ISREG(st.st_mode),
                                  std::chrono::system_clock::time_point(
                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
  }
  // Saved before closedir can change errno.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return lorvex::unexpected(sys_error(err));
  return entries;
}

SysResult<void> PosixFiles::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (has_nul(from) || has_nul(to)) return lorvex::unexpected(sys_error(EINVAL));
  // Replaces an existing target within one file system, as rename(2) does.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> PosixFiles::remove(const std::filesystem::path& path) {
  if (has_nul(path)) return lorvex::unexpected(sys_error(EINVAL));
  // unlink removes no folders.
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// Syncing the folder's descriptor makes names created or renamed in it durable. close is called
// here so its error is returned instead of being dropped by the destructor.
SysResult<void> PosixFiles::sync_folder(const std::filesystem::path& folder) {
  auto dir = open_with(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return lorvex::unexpected(dir.error());
  if (auto synced = (*dir)->sync(); !synced) return synced;
  return (*dir)->close();
}

}  // namespace lorvex::linux_platform
