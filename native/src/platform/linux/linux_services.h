#pragma once
// The Linux services one by one, for the factory and for tests that point them at
// temporary folders.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/crypto.h"
#include "lib/platform/data_protection.h"
#include "lib/platform/desktop.h"
#include "lib/platform/files.h"
#include "lib/platform/known_folders.h"
#include "lib/platform/process.h"
#include "lib/platform/sys_error.h"

struct magic_set;  // libmagic's handle

namespace lorvex::linux_platform {

// "<strerror message> (os error N)".
std::string system_error_text(int code);
SysError sys_error(int code);

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The account's home folder from the user database; nullopt when there is none.
using HomeLookup = std::function<std::optional<std::string>()>;

// XDG folders, named anew on every call: data = $XDG_DATA_HOME else
// ~/.local/share; state = $XDG_STATE_HOME else ~/.local/state; Downloads =
// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs else ~/Downloads.
// Relative XDG values are ignored, as the XDG rules ask.
class XdgKnownFolders final : public KnownFolders {
 public:
  XdgKnownFolders();  // the process environment and the user database
  XdgKnownFolders(EnvLookup env, HomeLookup home);
  Result<std::filesystem::path> roaming_app_data() const override;
  Result<std::filesystem::path> local_app_data() const override;
  Result<std::filesystem::path> downloads() const override;

 private:
  std::optional<std::string> home() const;
  Result<std::filesystem::path> xdg_base(const char* variable, const char* fallback) const;
  EnvLookup env_;
  HomeLookup home_;
};

class PosixFiles final : public Files {
 public:
  SysResult<void> attributes(const std::filesystem::path& path) override;
  SysResult<void> create_directories(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_read(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> create_new(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_append(const std::filesystem::path& path) override;
  SysResult<std::unique_ptr<OpenFile>> open_append_existing(const std::filesystem::path& path) override;
  SysResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) override;
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  SysResult<void> remove(const std::filesystem::path& path) override;
  SysResult<void> sync_folder(const std::filesystem::path& folder) override;
};

// The freedesktop desktop: a file opens through `opener` (xdg-open); a folder is
// shown with the file selected by org.freedesktop.FileManager1.ShowItems on the
// bus, and when the bus cannot be reached, the call fails or no answer comes
// within `deadline`, the folder goes to `opener` instead, once.
class XdgDesktop final : public Desktop {
 public:
  using Opener = std::function<bool(const std::string& argument)>;
  // Long enough for a file manager to be started for the call.
  static constexpr std::chrono::milliseconds kFileManagerDeadline{5000};
  // bus_address: the D-Bus to ask; nothing for the session bus.
  explicit XdgDesktop(std::optional<std::string> bus_address = std::nullopt, Opener opener = open_with_desktop,
                      std::chrono::milliseconds deadline = kFileManagerDeadline);
  bool open(const std::filesystem::path& file) override;
  // True when the file manager was asked or the opener started; never waits
  // for the bus.
  bool show_in_folder(const std::filesystem::path& file) override;

 private:
  std::optional<std::string> bus_address_;
  Opener opener_;
  std::chrono::milliseconds deadline_;
};

// A unix socket a D-Bus address names: a path, or a name in the abstract namespace.
struct BusSocket {
  bool abstract = false;
  std::string name;
  bool operator==(const BusSocket&) const = default;
};

// The sockets of a D-Bus address's unix: entries, in its order, values
// unescaped; entries of other transports, of listening keys alone (dir=,
// tmpdir=) or with a bad escape are left out.
std::vector<BusSocket> bus_sockets(std::string_view address);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user's bus in
// $XDG_RUNTIME_DIR; empty when neither is set.
std::string session_bus_address(const EnvLookup& env);

enum class FileManagerAnswer { kShown, kRefused, kSilent };

// Asks the FileManager1 service on the bus at `bus_address` to show `uri`
// selected, on a connection of its own (the first of the address's sockets that
// connects) driven by the calling thread's Qt event loop: the connection, its
// authentication and the call never block. `done` gets the first outcome there,
// exactly once: kSilent when none came within `deadline`. False, and `done`
// never called, when no socket connects or no event loop exists.
bool ask_file_manager_to_show(std::string_view bus_address, std::string uri, std::chrono::milliseconds deadline,
                              std::function<void(FileManagerAnswer)> done);

// libmagic's reading of a file's content: the type `file --mime-type` gives,
// which xdg-open goes by where it finds no desktop. Its database is loaded when
// this is made; a failure to load is logged, and then nothing is read. Not for
// use from more than one thread.
class MagicContentTypes {
 public:
  // `database`: a compiled magic file; nothing for the system's own.
  explicit MagicContentTypes(const char* database = nullptr);
  ~MagicContentTypes();
  MagicContentTypes(const MagicContentTypes&) = delete;
  MagicContentTypes& operator=(const MagicContentTypes&) = delete;
  // The type, in lower case, of the content of the open file `fd` from its
  // start; nothing when the database is not loaded or the content cannot be read.
  std::optional<std::string> type_of(int fd);

 private:
  ::magic_set* cookie_;
};

// The process's own, loaded at the first click on a received file.
MagicContentTypes& system_content_types();

// Whether the types of a received file let it open: no type its name maps to in
// the system's MIME database, nor the type the database or libmagic reads in its
// content, is or inherits a type that runs, installs or mounts something (a
// program, script, launcher, installer, package or disk image), and libmagic's
// reading agrees with the name (one's type is or inherits the other's, or the
// content is a container the name's type is stored in; plain text or an empty
// file where the name gives no type). What is no regular file, or cannot be
// opened, is judged by its name alone; content libmagic cannot read, or cannot
// read for want of its database, does not open. The core's list of types is the
// other test.
bool mime_types_let_open(const std::filesystem::path& file, MagicContentTypes& magic);

// "file://" and the path's bytes, each but the unreserved ones and "/" percent-escaped.
std::string file_uri(const std::filesystem::path& file);

class OpenSslRandom final : public Random {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

class OpenSslCipher final : public Cipher {
 public:
  bool seal(AesKey key, GcmNonce nonce, std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) override;
  bool open_in_place(AesKey key, GcmNonce nonce, std::span<std::uint8_t> buffer) override;
};

// Stand-in for per-user data protection: AES-256-GCM under a per-user key kept
// in <local app data>/<app id>/protect.key (file 0600, folder 0700). A block is
// "LXP1" | 12-byte nonce | cipher text | tag, the magic bound as associated data.
class KeyFileProtection final : public DataProtection {
 public:
  KeyFileProtection(const KnownFolders& folders, std::string app_identifier);
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data) override;
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> block) override;

  static constexpr const char* kKeyFileName = "protect.key";
  static constexpr std::size_t kOverhead = 4 + 12 + 16;

 private:
  Result<std::filesystem::path> key_folder() const;
  const KnownFolders& folders_;
  std::string app_identifier_;
};

}  // namespace lorvex::linux_platform
