#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/error_texts.h"
#include "platform/linux/linux_services.h"

namespace lorvex::linux_platform {
namespace {

constexpr std::uint8_t kMagic[4] = {'L', 'X', 'P', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kKeySize = 32;

// Wipes the key when it goes out of scope.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

enum class KeyState { kLoaded, kMissing, kUnusable };

KeyState read_key(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? KeyState::kMissing : KeyState::kUnusable;
  std::uint8_t buffer[kKeySize + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buffer) break;
  }
  ::close(fd);
  bool ok = got == kKeySize;
  if (ok) std::memcpy(key.bytes.data(), buffer, kKeySize);
  OPENSSL_cleanse(buffer, sizeof buffer);
  // A key file of another size is never replaced: that would orphan every
  // block made under it.
  return ok ? KeyState::kLoaded : KeyState::kUnusable;
}

bool make_folders(const std::string& folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string prefix = folder.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates the key file itself, exclusively, and reads it back: for a file system
// that can neither link nor rename without replacing. A key file cut short by a
// failed write is removed; one that another process made first wins.
KeyState create_key_in_place(const std::string& path, Key& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? read_key(path, key) : KeyState::kUnusable;
  bool ok = write_all(fd, key.bytes.data(), kKeySize) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(path.c_str());
    return KeyState::kUnusable;
  }
  Key back;
  if (read_key(path, back) != KeyState::kLoaded || back.bytes != key.bytes) return KeyState::kUnusable;
  return KeyState::kLoaded;
}

// Writes a fresh key under a private temporary name, then puts it in place with
// a step that never replaces a key file: the key file appears whole or not at
// all, and a key another process made first wins.
KeyState create_key(const std::string& folder, const std::string& path, Key& key) {
  if (!make_folders(folder)) return KeyState::kUnusable;
  if (RAND_bytes(key.bytes.data(), kKeySize) != 1) return KeyState::kUnusable;
  std::string temp = path + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return KeyState::kUnusable;
  bool ok = write_all(fd, key.bytes.data(), kKeySize) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return KeyState::kUnusable;
  }
  int err = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  // vfat, exFAT and some FUSE file systems have no hard links: a rename that
  // refuses to replace does the same there.
  if (err != 0 && err != EEXIST)
    err = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (err == EEXIST) return read_key(path, key);
  if (err != 0) return create_key_in_place(path, key);
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return KeyState::kLoaded;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

KeyFileProtection::KeyFileProtection(const KnownFolders& folders, std::string app_identifier)
    : folders_(folders), app_identifier_(std::move(app_identifier)) {}

Result<std::filesystem::path> KeyFileProtection::key_folder() const {
  auto base = folders_.local_app_data();
  if (!base) return fail(base.error());
  return *base / app_identifier_;
}

Result<std::vector<std::uint8_t>> KeyFileProtection::protect(std::span<const std::uint8_t> data) {
  auto folder = key_folder();
  if (!folder) return fail(texts::kProtectionFailed);
  const std::string path = (*folder / kKeyFileName).string();
  Key key;
  KeyState state = read_key(path, key);
  if (state == KeyState::kMissing) state = create_key(folder->string(), path, key);
  if (state != KeyState::kLoaded || data.size() > (std::size_t{1} << 36)) return fail(texts::kProtectionFailed);

  std::vector<std::uint8_t> block(kOverhead + data.size());
  std::memcpy(block.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = block.data() + sizeof kMagic;
  std::uint8_t* body = nonce + kNonceSize;
  std::uint8_t* tag = body + data.size();
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = RAND_bytes(nonce, kNonceSize) == 1 && ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) == 1;
  for (std::size_t done = 0; ok && done < data.size();) {
    int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, std::size_t{1} << 30));
    ok = EVP_EncryptUpdate(ctx.get(), body + done, &len, data.data() + done, piece) == 1 && len == piece;
    done += static_cast<std::size_t>(piece);
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  if (!ok) return fail(texts::kProtectionFailed);
  return block;
}

std::optional<std::vector<std::uint8_t>> KeyFileProtection::unprotect(std::span<const std::uint8_t> block) {
  if (block.size() < kOverhead || std::memcmp(block.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  auto folder = key_folder();
  if (!folder) return std::nullopt;
  Key key;
  // Never creates a key: without one, nothing on disk is a block of ours.
  if (read_key((*folder / kKeyFileName).string(), key) != KeyState::kLoaded) return std::nullopt;

  const std::uint8_t* nonce = block.data() + sizeof kMagic;
  const std::uint8_t* body = nonce + kNonceSize;
  const std::size_t size = block.size() - kOverhead;
  std::uint8_t tag[16];
  std::memcpy(tag, body + size, sizeof tag);
  std::vector<std::uint8_t> plain(size);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, kMagic, sizeof kMagic) == 1;
  for (std::size_t done = 0; ok && done < size;) {
    int piece = static_cast<int>(std::min<std::size_t>(size - done, std::size_t{1} << 30));
    ok = EVP_DecryptUpdate(ctx.get(), plain.data() + done, &len, body + done, piece) == 1 && len == piece;
    done += static_cast<std::size_t>(piece);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), tag, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace lorvex::linux_platform
