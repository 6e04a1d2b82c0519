// The data store: one protected text per data file in the application data
// folder. Saves replace the file in one step (temporary file, flush, rename), so
// a crash or a failed write never leaves a data file half written; the first
// save of a later run removes the temporary file such a crash left.
#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <stdexcept>

#include "lib/commands.h"
#include "lib/error_texts.h"
#include "lib/file_names.h"
#include "lib/path_text.h"
#include "lib/utf8.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;

Result<fs::path> data_folder(AppHandle& handle) {
  auto base = handle.folders().roaming_app_data();
  if (!base) return fail(base.error());
  return *base / path_from_utf8(handle.app_identifier());
}

// Joins as text, never letting an absolute name replace the folder.
fs::path join(const fs::path& folder, const std::string& name) { return join_name(folder, name); }

Result<void> write_all(OpenFile& file, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto taken = file.write(bytes);
    if (!taken) return fail(taken.error().text);
    if (*taken == 0) return fail(texts::kWriteZero);
    bytes = bytes.subspan(std::min(*taken, bytes.size()));
  }
  return {};
}

// Temporary files are ".lorvex-save-" + 12 lowercase hex digits + ".tmp": a name
// of its own length, so a long data-file name cannot make it too long, and one
// form that a data file never has.
constexpr std::string_view kTemporaryPrefix = ".lorvex-save-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporarySaltBytes = 6;

bool is_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + 2 * kTemporarySaltBytes + kTemporarySuffix.size()) return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), 2 * kTemporarySaltBytes);
  return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save writes its temporary file from start to rename in well under a second;
// one untouched for this long was left by a save that a crash cut short. A younger
// one may belong to a save under way in another instance of the program.
constexpr auto kLeftoverAge = std::chrono::minutes(5);

// Removes the temporary files of interrupted saves. Best effort: a save never
// fails because a leftover could not be removed.
void remove_leftovers(Files& files, const fs::path& folder) {
  auto entries = files.list_folder(folder);
  if (!entries) return;
  const auto now = std::chrono::system_clock::now();
  for (const FolderEntry& entry : *entries) {
    if (!entry.regular_file || !is_temporary_name(entry.name)) continue;
    if (now - entry.modified < kLeftoverAge) continue;
    (void)files.remove(join(folder, entry.name));
  }
}

// Creates a temporary file beside the data file, under a name no other save uses.
SysResult<std::pair<fs::path, std::unique_ptr<OpenFile>>> create_temporary(AppHandle& handle, const fs::path& folder) {
  std::array<std::uint8_t, kTemporarySaltBytes> salt{};
  for (int attempt = 0;; ++attempt) {
    if (!handle.random().fill(salt)) salt.fill(static_cast<std::uint8_t>(attempt));
    std::string suffix;
    for (std::uint8_t b : salt) {
      suffix.push_back("0123456789abcdef"[b >> 4]);
      suffix.push_back("0123456789abcdef"[b & 15]);
    }
    fs::path temp = join(folder, std::string(kTemporaryPrefix) + suffix + std::string(kTemporarySuffix));
    auto file = handle.files().create_new(temp);
    if (file) return std::pair{std::move(temp), std::move(*file)};
    if (!file.error().already_exists || attempt >= 16) return lorvex::unexpected(file.error());
  }
}

}  // namespace

Result<void> save_secure_data(AppHandle& handle, const std::string& filename, const std::string& data) {
  if (!is_bare_data_file_name(filename)) return fail(kRefusedDataFileName);
  auto folder = data_folder(handle);
  if (!folder) return fail(folder.error());
  Files& files = handle.files();
  if (!files.attributes(*folder)) {
    if (auto made = files.create_directories(*folder); !made) return fail(made.error().text);
  }
  const fs::path target = join(*folder, filename);

  auto block = handle.protection().protect(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!block) return fail(block.error());
  if (has_nul(filename)) return fail(texts::kNulInName);

  if (!handle.data_folder_swept()) {
    remove_leftovers(files, *folder);
    handle.data_folder_swept() = true;
  }
  auto temp = create_temporary(handle, *folder);
  if (!temp) return fail(temp.error().text);
  auto& [temp_path, file] = *temp;
  Result<void> outcome = write_all(*file, *block);
  if (outcome) {
    if (auto synced = file->sync(); !synced) outcome = fail(synced.error().text);
  }
  if (auto closed = file->close(); outcome && !closed) outcome = fail(closed.error().text);
  if (outcome) {
    if (auto renamed = files.rename(temp_path, target); !renamed) outcome = fail(renamed.error().text);
  }
  if (!outcome) {
    (void)files.remove(temp_path);
    return outcome;
  }
  // The new content is in place; syncing the folder only makes the rename durable sooner.
  (void)files.sync_folder(*folder);
  return {};
}

Result<std::string> load_secure_data(AppHandle& handle, const std::string& filename) {
  if (!is_bare_data_file_name(filename)) return fail(kRefusedDataFileName);
  auto folder = data_folder(handle);
  if (!folder) return fail(folder.error());
  if (has_nul(filename)) return fail(texts::kFileNotFound);
  const fs::path path = join(*folder, filename);
  Files& files = handle.files();
  if (!files.attributes(path)) return fail(texts::kFileNotFound);

  auto opened = files.open_read(path);
  if (!opened) return fail(opened.error().text);
  OpenFile& file = **opened;

  std::string bytes;
  try {
    if (auto size = file.size()) {
      if (*size > bytes.max_size()) return fail(texts::kOutOfMemory);
      bytes.reserve(static_cast<std::size_t>(*size));
    }
  } catch (const std::bad_alloc&) {
    return fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return fail(texts::kOutOfMemory);
  }
  // Read to the end whatever size was reported: the file may have grown.
  std::array<std::uint8_t, 65536> buffer;
  try {
    for (;;) {
      std::span<std::uint8_t> into(buffer);
      std::size_t spare = bytes.capacity() - bytes.size();
      bool direct = spare > 0;
      if (direct) {
        std::size_t at = bytes.size();
        bytes.resize(bytes.capacity());
        into = std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + at, spare);
        auto got = file.read(into);
        bytes.resize(at + (got ? *got : 0));
        if (!got) return fail(got.error().text);
        if (*got == 0) break;
        continue;
      }
      auto got = file.read(into);
      if (!got) return fail(got.error().text);
      if (*got == 0) break;
      bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
  } catch (const std::bad_alloc&) {
    return fail(texts::kOutOfMemory);
  } catch (const std::length_error&) {
    return fail(texts::kOutOfMemory);
  }
  (void)file.close();

  auto plain = handle.protection().unprotect(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (plain) bytes.assign(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!is_valid_utf8(bytes)) return fail(texts::kInvalidUtf8);
  return bytes;
}

}  // namespace lorvex
