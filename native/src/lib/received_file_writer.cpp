// The received-file writer: puts a peer's file together in Downloads, one chunk
// per call. A transfer's first chunk always starts a new file (never opening
// anything that exists); its later chunks are appended to that file.
#include <array>

#include "lib/commands.h"
#include "lib/error_texts.h"
#include "lib/file_names.h"
#include "lib/path_text.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;

constexpr int kNumberedNames = 999;

// The text before the last UTF-8 character of `text`.
std::string_view without_last_character(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) --end;
  return text.substr(0, end > 0 ? end - 1 : 0);
}

// "photo.jpg" -> "photo (n).jpg"; a leading dot does not start an extension.
// A name near the length limit loses characters at the end of its stem, so that
// the numbered name still fits; an extension too long to keep beside the number
// is shortened with the rest.
std::string numbered_name(const std::string& name, const std::string& mark) {
  const std::string number = " (" + mark + ")";
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  std::string_view stem = std::string_view(name).substr(0, dot);
  std::string_view extension = std::string_view(name).substr(dot);
  if (name_length(extension) + name_length(number) >= kMaxNameLength) {
    stem = name;
    extension = {};
  }
  while (!stem.empty() && name_length(stem) + name_length(number) + name_length(extension) > kMaxNameLength)
    stem = without_last_character(stem);
  return std::string(stem) + number + std::string(extension);
}

std::string transfer_key(const std::string& filename, const std::string& transfer_id) {
  // Prefixes keep an id from ever equalling a requested name.
  return transfer_id.empty() ? "name:" + filename : "id:" + transfer_id;
}

// Creates the transfer's file under its own name, or on a clash under the first
// free numbered name, then a random one.
SysResult<std::pair<std::string, std::unique_ptr<OpenFile>>> create_free_file(AppHandle& handle,
                                                                             const fs::path& folder,
                                                                             const std::string& name) {
  Files& files = handle.files();
  for (int n = 0; n <= kNumberedNames + 8; ++n) {
    std::string candidate;
    if (n == 0) {
      candidate = name;
    } else if (n <= kNumberedNames) {
      candidate = numbered_name(name, std::to_string(n));
    } else {
      std::array<std::uint8_t, 4> salt{};
      if (!handle.random().fill(salt)) break;
      std::string mark;
      for (std::uint8_t b : salt) {
        mark.push_back("0123456789abcdef"[b >> 4]);
        mark.push_back("0123456789abcdef"[b & 15]);
      }
      candidate = numbered_name(name, mark);
    }
    if (!is_acceptable_received_name(candidate)) continue;
    auto file = files.create_new(join_name(folder, candidate));
    if (file) return std::pair{std::move(candidate), std::move(*file)};
    if (!file.error().already_exists) return lorvex::unexpected(file.error());
  }
  return lorvex::unexpected(SysError{17, "No free file name for the received file", true});
}

// The most files held open for transfers at once; past it the oldest is let go
// and its later chunks are refused rather than written blind.
constexpr std::size_t kMaxPinnedFiles = 32;

bool same_file(const FileIdentity& found, const FileIdentity& created) {
  // A pinned file keeps its number, so device and number alone prove it.
  if (!created.known) return found.volume == created.volume && found.file == created.file;
  return found == created;
}

void pin_if_unknown(AppHandle& handle, const fs::path& path, ReceivedFile& record) {
  record.pin.reset();
  if (record.identity.known) return;
  auto& transfers = handle.received_transfers();
  std::size_t pinned = 0;
  ReceivedFile* oldest = nullptr;
  for (auto& [key, other] : transfers) {
    if (!other.pin) continue;
    ++pinned;
    if (!oldest || other.pinned_at < oldest->pinned_at) oldest = &other;
  }
  if (pinned >= kMaxPinnedFiles && oldest) oldest->pin.reset();
  auto held = handle.files().open_append_existing(path);
  if (!held) return;
  auto identity = (*held)->identity();
  if (!identity || !same_file(*identity, record.identity)) return;
  record.pin = std::move(*held);
  record.pinned_at = handle.next_pin();
}

// A peer's file carries the downloaded-file mark from its creation on, so that
// it has it whenever the transfer completes. Where the file system keeps the
// mark but this one could not be written (the platform logs why), the file,
// still empty, is not kept: an unmarked program would run without the
// desktop's warning. Its chunk is refused, and so are the next ones until a
// file can be marked again.
Result<void> mark_received(Files& files, const fs::path& path, OpenFile& file) {
  auto marked = files.mark_downloaded(path);
  if (marked) return {};
  (void)file.close();
  (void)files.remove(path);
  return fail(std::string(texts::kReceivedFileUnmarked) + ": " + marked.error().text);
}

}  // namespace

Result<std::string> write_received_chunk(AppHandle& handle, const std::string& filename,
                                         const std::vector<std::uint8_t>& chunk, bool is_first,
                                         const std::string& transfer_id) {
  // A name left empty ("...", " ") is refused like the empty name.
  std::string name(without_trailing_dots_and_spaces(final_component(filename)));
  if (!is_acceptable_received_name(name)) return fail(kRefusedReceivedName);
  name = safe_received_name(name);

  auto& transfers = handle.received_transfers();
  const std::string key = transfer_key(filename, transfer_id);
  if (is_first) transfers.erase(key);

  auto downloads = handle.folders().downloads();
  if (!downloads) return fail(downloads.error());
  Files& files = handle.files();
  if (!files.attributes(*downloads)) {
    if (auto made = files.create_directories(*downloads); !made) return fail(made.error().text);
  }
  if (has_nul(name)) return fail(texts::kNulInName);

  const fs::path& folder = *downloads;
  std::string file_name;
  std::unique_ptr<OpenFile> file;
  auto entry = transfers.find(key);
  if (entry != transfers.end()) {
    file_name = entry->second.name;
    const fs::path path = join_name(folder, file_name);
    // Only the file this transfer created: never through a link put in its
    // place, never into another file moved there.
    auto opened = files.open_append_existing(path);
    if (opened) {
      auto identity = (*opened)->identity();
      if (!identity) return fail(identity.error().text);
      if (!entry->second.identity.known && !entry->second.pin) return fail(texts::kReceivedFileUnchecked);
      if (!same_file(*identity, entry->second.identity)) return fail(texts::kReceivedFileReplaced);
      file = std::move(*opened);
    } else if (opened.error().not_found) {
      // Removed meanwhile (by the user, say): the transfer goes on in a new file
      // at the same path.
      auto created = files.create_new(path);
      if (!created) return fail(created.error().text);
      if (auto marked = mark_received(files, path, **created); !marked) return fail(marked.error());
      auto identity = (*created)->identity();
      if (!identity) return fail(identity.error().text);
      entry->second.identity = *identity;
      file = std::move(*created);
      pin_if_unknown(handle, path, entry->second);
    } else {
      return fail(opened.error().text);
    }
  } else {
    auto created = create_free_file(handle, folder, name);
    if (!created) return fail(created.error().text);
    file_name = std::move(created->first);
    file = std::move(created->second);
    if (auto marked = mark_received(files, join_name(folder, file_name), *file); !marked) return fail(marked.error());
    auto identity = file->identity();
    if (!identity) return fail(identity.error().text);
    // The name was free, so any other transfer's file of that name is gone:
    // its later chunks must start a file of their own, not reach this one.
    std::erase_if(transfers, [&](const auto& other) { return other.second.name == file_name; });
    ReceivedFile& record = transfers[key] = ReceivedFile{file_name, *identity, nullptr, 0};
    pin_if_unknown(handle, join_name(folder, file_name), record);
  }

  std::span<const std::uint8_t> rest(chunk);
  while (!rest.empty()) {
    auto taken = file->write(rest);
    if (!taken) return fail(taken.error().text);  // the file closes as it goes out of scope
    if (*taken == 0) return fail(texts::kWriteZero);
    rest = rest.subspan(std::min(*taken, rest.size()));
  }
  if (auto closed = file->close(); !closed) return fail(closed.error().text);
  return path_to_utf8(join_name(folder, file_name));
}

}  // namespace lorvex
