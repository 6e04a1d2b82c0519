#pragma once
// File-system primitives the commands use. Paths reaching these calls never hold
// a NUL (the commands refuse such names first). Every failure carries the
// system's error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/sys_error.h"

namespace lorvex {

// Which file an open file is: equal for two opens of one file, different for any
// other file, also for a newer file that the system gave a removed file's number.
// Linux: device, inode and the inode's generation (else its birth time in
// nanoseconds); Windows: volume serial number, file index (its sequence part
// changes on reuse) and 0. Where the file system gives neither a generation nor a
// birth time, a newer file cannot be told from a removed one with its number:
// the identity is then not `known` and proves nothing.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t generation = 0;
  bool known = true;
  bool operator==(const FileIdentity&) const = default;
};

// One entry of a folder, described by its own attributes (a link is not followed).
struct FolderEntry {
  std::string name;  // the bare name, as the system spells it (UTF-8 on Windows)
  bool regular_file = false;
  std::chrono::system_clock::time_point modified;
};

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Takes at most data.size() bytes and says how many it took; 0 means the
  // system stopped accepting bytes. Interrupted writes are retried inside.
  virtual SysResult<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Reads at most buffer.size() bytes; 0 means end of file.
  virtual SysResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Size the system reports for the open file, when it reports one.
  virtual std::optional<std::uint64_t> size() = 0;
  virtual SysResult<FileIdentity> identity() = 0;
  // Flushes written bytes to the disk.
  virtual SysResult<void> sync() = 0;
  // Closing twice is harmless; the destructor closes too.
  virtual SysResult<void> close() = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // Attributes of a path, following links: success when something exists there
  // and its attributes can be read.
  virtual SysResult<void> attributes(const std::filesystem::path& path) = 0;
  // Creates the folder and every missing parent (outermost first, mode 0700);
  // a folder that exists already counts as created.
  virtual SysResult<void> create_directories(const std::filesystem::path& path) = 0;
  // Opens a regular file for reading, links followed, and never waits on what it
  // opens: a folder gives the system's "is a directory" error, anything else that
  // is not a regular file (a FIFO, a device) gives texts::kNotRegularFile.
  virtual SysResult<std::unique_ptr<OpenFile>> open_read(const std::filesystem::path& path) = 0;
  // Creates a file only where nothing (file, folder, dangling link) exists; a
  // clash sets SysError::already_exists.
  virtual SysResult<std::unique_ptr<OpenFile>> create_new(const std::filesystem::path& path) = 0;
  // Opens for appending, creating the file when it is missing.
  virtual SysResult<std::unique_ptr<OpenFile>> open_append(const std::filesystem::path& path) = 0;
  // Opens an existing file for appending, never creating one: a link as the
  // path's final component is refused, not followed, and the open never waits
  // (on a FIFO without a reader, say). Nothing at the path sets
  // SysError::not_found. What opens may be any file: the caller compares its
  // identity() with the file it expects.
  virtual SysResult<std::unique_ptr<OpenFile>> open_append_existing(const std::filesystem::path& path) = 0;
  // The entries of a folder, "." and ".." left out, in no particular order.
  virtual SysResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) = 0;
  // Replaces `to` with `from` in one step of the file system.
  virtual SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual SysResult<void> remove(const std::filesystem::path& path) = 0;
  // Makes a rename inside `folder` durable.
  virtual SysResult<void> sync_folder(const std::filesystem::path& folder) = 0;
  // Marks a received file as downloaded from the Internet, as browsers mark
  // their downloads, so that the desktop warns before it runs the file. false:
  // the file system keeps no such mark, and nothing was written. A failure: it
  // may keep one, and the file has none.
  virtual SysResult<bool> mark_downloaded(const std::filesystem::path& file) {
    (void)file;
    return false;
  }
};

}  // namespace lorvex
