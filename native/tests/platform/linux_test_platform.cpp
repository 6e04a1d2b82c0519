/*
 * Supplies the Linux side of the test support hooks: a fresh temporary folder, system files,
 * key-file protection, OpenSSL random and cipher services, and facts about the calling thread read
 * through pthread. It also gives the Linux text and error for an OsFailure.
 */
#include <pthread.h>
#include <stdlib.h>

#include "lib/test_platform.h"
#include "platform/linux/linux_services.h"

namespace lorvex::testing {

std::filesystem::path make_temp_root(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X's in place in the string's buffer, so the returned pattern is the
  // folder it created; on failure the path is empty.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::unique_ptr<Files> system_files() { return std::make_unique<linux_platform::PosixFiles>(); }

std::unique_ptr<DataProtection> system_protection(const KnownFolders& folders, const std::string& app_identifier) {
  return std::make_unique<linux_platform::KeyFileProtection>(folders, app_identifier);
}

std::unique_ptr<Random> system_random() { return std::make_unique<linux_platform::OpenSslRandom>(); }
std::unique_ptr<Cipher> system_cipher() { return std::make_unique<linux_platform::OpenSslCipher>(); }

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(pthread_self()); }

std::size_t current_thread_stack_size() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
}

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::string os_text(const OsFailure& failure) { return failure.linux_text; }
SysError os_error(const OsFailure& failure) { return linux_platform::sys_error(failure.linux_code); }

}  // namespace lorvex::testing
