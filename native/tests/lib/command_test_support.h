#pragma once
// Worlds for the command tests: a temporary home with the system's real
// services, and fakes that count calls or fail on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "lib/error_texts.h"
#include "lib/path_text.h"
#include "lib/test_platform.h"

namespace lorvex::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A path from UTF-8 text, and a path as the commands report it.
inline fs::path u8path(std::string_view text) { return path_from_utf8(text); }
inline std::string text_of(const fs::path& path) { return path_to_utf8(path); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// A path as a command's result gives it.
inline std::string read_file(const std::string& utf8_path) { return read_file(u8path(utf8_path)); }

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

#if !defined(_WIN32)
// Runs `call` on a thread of its own. When it is still blocked on the FIFO at
// `fifo` after a few seconds, opens that FIFO from the other side so the call can
// end, and gives nullopt: the call would have hung its caller.
template <class Call>
auto unless_blocked_on(const fs::path& fifo, Call call) -> std::optional<decltype(call())> {
  auto running = std::async(std::launch::async, std::move(call));
  if (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return running.get();
  // Read-write on a FIFO never waits, and stands in for both ends.
  int end = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  // A blocked writer ends on its own now; a blocked reader needs the end closed.
  running.wait_for(std::chrono::seconds(2));
  if (end >= 0) ::close(end);
  running.wait();
  return std::nullopt;
}
#endif

// Folders under one temporary root; any of them can be made "unknown".
class FakeFolders final : public KnownFolders {
 public:
  fs::path roaming, local, download;
  bool unknown = false;
  mutable int calls = 0;
  Result<fs::path> roaming_app_data() const override { return named(roaming); }
  Result<fs::path> local_app_data() const override { return named(local); }
  Result<fs::path> downloads() const override { return named(download); }

 private:
  Result<fs::path> named(const fs::path& p) const {
    ++calls;
    if (unknown) return fail(texts::kUnknownPath);
    return p;
  }
};

// The system's real files with a call count and faults to inject.
class FaultyFiles final : public Files {
 public:
  std::unique_ptr<Files> owned = system_files();
  Files& real = *owned;
  int calls = 0;
  int listings = 0;
  bool writes_take_nothing = false;         // every write takes no byte
  std::optional<SysError> fail_write_with;  // the failure of every write
  std::optional<SysError> fail_rename_with;
  std::vector<fs::path> marked;            // each file the downloaded-file mark was asked for
  std::optional<SysError> fail_mark_with;  // the failure of every mark

  SysResult<void> attributes(const fs::path& p) override { return ++calls, real.attributes(p); }
  SysResult<void> create_directories(const fs::path& p) override { return ++calls, real.create_directories(p); }
  SysResult<std::unique_ptr<OpenFile>> open_read(const fs::path& p) override { return ++calls, wrap(real.open_read(p)); }
  SysResult<std::unique_ptr<OpenFile>> create_new(const fs::path& p) override { return ++calls, wrap(real.create_new(p)); }
  SysResult<std::unique_ptr<OpenFile>> open_append(const fs::path& p) override { return ++calls, wrap(real.open_append(p)); }
  SysResult<std::unique_ptr<OpenFile>> open_append_existing(const fs::path& p) override {
    return ++calls, wrap(real.open_append_existing(p));
  }
  SysResult<void> rename(const fs::path& a, const fs::path& b) override {
    ++calls;
    if (fail_rename_with) return lorvex::unexpected(*fail_rename_with);
    return real.rename(a, b);
  }
  SysResult<std::vector<FolderEntry>> list_folder(const fs::path& p) override {
    return ++calls, ++listings, real.list_folder(p);
  }
  SysResult<void> remove(const fs::path& p) override { return ++calls, real.remove(p); }
  SysResult<void> sync_folder(const fs::path& p) override { return ++calls, real.sync_folder(p); }
  SysResult<bool> mark_downloaded(const fs::path& p) override {
    marked.push_back(p);
    if (fail_mark_with) return lorvex::unexpected(*fail_mark_with);
    return real.mark_downloaded(p);
  }

 private:
  class File final : public OpenFile {
   public:
    File(std::unique_ptr<OpenFile> inner, FaultyFiles& owner) : inner_(std::move(inner)), owner_(owner) {}
    SysResult<std::size_t> write(std::span<const std::uint8_t> data) override {
      if (owner_.writes_take_nothing) return std::size_t{0};
      if (owner_.fail_write_with) return lorvex::unexpected(*owner_.fail_write_with);
      // Half at a time, so callers must loop until every byte is taken.
      return inner_->write(data.first(data.size() > 1 ? data.size() / 2 : data.size()));
    }
    SysResult<std::size_t> read(std::span<std::uint8_t> b) override { return inner_->read(b); }
    std::optional<std::uint64_t> size() override { return inner_->size(); }
    SysResult<FileIdentity> identity() override { return inner_->identity(); }
    SysResult<void> sync() override { return inner_->sync(); }
    SysResult<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<OpenFile> inner_;
    FaultyFiles& owner_;
  };
  SysResult<std::unique_ptr<OpenFile>> wrap(SysResult<std::unique_ptr<OpenFile>> f) {
    if (!f) return f;
    return std::make_unique<File>(std::move(*f), *this);
  }
};

// Counts draws; gives zeros (or a fixed pattern), or fails.
class CountingRandom final : public Random {
 public:
  int calls = 0;
  bool failing = false;
  std::vector<std::uint8_t> pattern;  // repeated; empty = real randomness
  Result<void> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (failing) return fail(texts::kRandomFailed);
    if (pattern.empty()) return real_->fill(out);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
    return {};
  }

 private:
  std::unique_ptr<Random> real_ = system_random();
};

class SwitchableProtection final : public DataProtection {
 public:
  explicit SwitchableProtection(std::unique_ptr<DataProtection> real) : real_(std::move(real)) {}
  bool failing = false;
  int calls = 0;
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> d) override {
    ++calls;
    if (failing) return fail(texts::kProtectionFailed);
    return real_->protect(d);
  }
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> b) override {
    ++calls;
    return real_->unprotect(b);
  }

 private:
  std::unique_ptr<DataProtection> real_;
};

// A fresh temporary root per test; the handle's folders all live under it.
class CommandWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_root("lorvex-test");
    ASSERT_FALSE(root.empty());
    auto f = std::make_unique<FakeFolders>();
    f->roaming = root / "data";
    f->local = root / "state";
    f->download = root / "home" / "Downloads";
    folders = f.get();
    auto fl = std::make_unique<FaultyFiles>();
    files = fl.get();
    auto r = std::make_unique<CountingRandom>();
    random = r.get();
    auto p = std::make_unique<SwitchableProtection>(
        system_protection(*folders, kAppIdentifier));
    protection = p.get();
    PlatformServices services{std::move(f), std::move(fl), std::move(p), std::move(r),
                              system_cipher()};
    handle = std::make_unique<AppHandle>(kAppIdentifier, std::move(services));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path data_folder() const { return root / "data" / u8path(kAppIdentifier); }
  fs::path downloads() const { return root / "home" / "Downloads"; }

  fs::path root;
  FakeFolders* folders = nullptr;
  FaultyFiles* files = nullptr;
  CountingRandom* random = nullptr;
  SwitchableProtection* protection = nullptr;
  std::unique_ptr<AppHandle> handle;
};

}  // namespace lorvex::testing
