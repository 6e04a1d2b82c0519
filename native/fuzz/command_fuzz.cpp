// Fuzzes the command handler's argument parsing and the five commands on
// in-memory fakes. Input: one byte picking the command name, then the argument
// JSON text. Besides the sanitizers, every verdict is checked against a
// whole-document reading of the same text: the handler must refuse exactly at
// the first argument that the kinds refuse, and run the command otherwise.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "lib/call_frame.h"
#include "lib/command_handler.h"
#include "lib/commands.h"
#include "lib/error_texts.h"
#include "platform/linux/linux_services.h"

namespace {

using namespace lorvex;
namespace fs = std::filesystem;
using json = nlohmann::json;

SysError error(int code, const char* text) { return SysError{code, text, code == 17, code == 2}; }

// A tiny file system in memory: files, folders, nothing else.
class MemFiles final : public Files {
 public:
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::set<std::string> folders;

  SysResult<void> attributes(const fs::path& p) override {
    if (files.count(p.native()) || folders.count(trim(p))) return {};
    return lorvex::unexpected(error(2, "No such file or directory (os error 2)"));
  }
  SysResult<void> create_directories(const fs::path& p) override {
    folders.insert(trim(p));
    return {};
  }
  SysResult<std::unique_ptr<OpenFile>> open_read(const fs::path& p) override {
    auto it = files.find(p.native());
    if (it == files.end()) return lorvex::unexpected(error(21, "Is a directory (os error 21)"));
    return std::unique_ptr<OpenFile>(new File(it->second, false));
  }
  SysResult<std::unique_ptr<OpenFile>> create_new(const fs::path& p) override {
    if (files.count(p.native()) || folders.count(trim(p))) return lorvex::unexpected(error(17, "File exists (os error 17)"));
    return std::unique_ptr<OpenFile>(new File(files[p.native()], true));
  }
  SysResult<std::unique_ptr<OpenFile>> open_append(const fs::path& p) override {
    if (folders.count(trim(p))) return lorvex::unexpected(error(21, "Is a directory (os error 21)"));
    return std::unique_ptr<OpenFile>(new File(files[p.native()], true));
  }
  SysResult<std::unique_ptr<OpenFile>> open_append_existing(const fs::path& p) override {
    if (folders.count(trim(p))) return lorvex::unexpected(error(21, "Is a directory (os error 21)"));
    auto it = files.find(p.native());
    if (it == files.end()) return lorvex::unexpected(error(2, "No such file or directory (os error 2)"));
    return std::unique_ptr<OpenFile>(new File(it->second, true));
  }
  SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto it = files.find(from.native());
    if (it == files.end() || folders.count(trim(to))) return lorvex::unexpected(error(21, "Is a directory (os error 21)"));
    auto bytes = std::move(it->second);
    files.erase(it);
    files[to.native()] = std::move(bytes);
    return {};
  }
  SysResult<std::vector<FolderEntry>> list_folder(const fs::path& p) override {
    std::vector<FolderEntry> entries;
    const std::string prefix = trim(p) + "/";
    for (const auto& [path, bytes] : files) {
      if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) continue;
      entries.push_back(FolderEntry{path.substr(prefix.size()), true, {}});
    }
    return entries;
  }
  SysResult<void> remove(const fs::path& p) override {
    files.erase(p.native());
    return {};
  }
  SysResult<void> sync_folder(const fs::path&) override { return {}; }

 private:
  static std::string trim(const fs::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  }
  class File final : public OpenFile {
   public:
    File(std::vector<std::uint8_t>& bytes, bool writing) : bytes_(bytes), writing_(writing) {}
    SysResult<std::size_t> write(std::span<const std::uint8_t> d) override {
      if (!writing_) return lorvex::unexpected(error(9, "Bad file descriptor (os error 9)"));
      bytes_.insert(bytes_.end(), d.begin(), d.end());
      return d.size();
    }
    SysResult<std::size_t> read(std::span<std::uint8_t> b) override {
      std::size_t n = std::min(b.size(), bytes_.size() - pos_);
      std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, b.begin());
      pos_ += n;
      return n;
    }
    std::optional<std::uint64_t> size() override { return bytes_.size(); }
    // A map node keeps its place, so its address names the file.
    SysResult<FileIdentity> identity() override { return FileIdentity{1, reinterpret_cast<std::uintptr_t>(&bytes_)}; }
    SysResult<void> sync() override { return {}; }
    SysResult<void> close() override { return {}; }

   private:
    std::vector<std::uint8_t>& bytes_;
    bool writing_;
    std::size_t pos_ = 0;
  };
};

class Folders final : public KnownFolders {
 public:
  Result<fs::path> roaming_app_data() const override { return fs::path("/mem/data"); }
  Result<fs::path> local_app_data() const override { return fs::path("/mem/state"); }
  Result<fs::path> downloads() const override { return fs::path("/mem/Downloads"); }
};

// Marks its blocks with a prefix; anything else is plain form.
class Protection final : public DataProtection {
 public:
  Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> d) override {
    std::vector<std::uint8_t> out = {'P', 'B'};
    for (auto b : d) out.push_back(b ^ 0x5A);
    return out;
  }
  std::optional<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> b) override {
    if (b.size() < 2 || b[0] != 'P' || b[1] != 'B') return std::nullopt;
    std::vector<std::uint8_t> out;
    for (auto x : b.subspan(2)) out.push_back(x ^ 0x5A);
    return out;
  }
};

class Counter final : public Random {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(n_++);
    return {};
  }

 private:
  unsigned n_ = 0;
};

// Passes every call to the real commands and notes that one ran.
class Recording final : public CommandSet {
 public:
  bool ran = false;
  Result<void> save_secure_data(AppHandle& h, std::string f, std::string d) override {
    ran = true;
    return native_commands().save_secure_data(h, std::move(f), std::move(d));
  }
  Result<std::string> load_secure_data(AppHandle& h, std::string f) override {
    ran = true;
    return native_commands().load_secure_data(h, std::move(f));
  }
  Result<std::vector<std::uint8_t>> encrypt_file_chunk(AppHandle& h, std::vector<std::uint8_t> k,
                                                       std::vector<std::uint8_t> c, std::uint32_t i) override {
    ran = true;
    return native_commands().encrypt_file_chunk(h, std::move(k), std::move(c), i);
  }
  Result<std::vector<std::uint8_t>> decrypt_file_chunk(AppHandle& h, std::vector<std::uint8_t> k,
                                                       std::vector<std::uint8_t> c) override {
    ran = true;
    return native_commands().decrypt_file_chunk(h, std::move(k), std::move(c));
  }
  Result<std::string> write_received_chunk(AppHandle& h, std::string f, std::vector<std::uint8_t> c, bool first,
                                           std::string id) override {
    ran = true;
    return native_commands().write_received_chunk(h, std::move(f), std::move(c), first, std::move(id));
  }
};

struct Arg {
  const char* key;
  char kind;  // t text, b bytes, o bool, u u32, i optional text
};
struct Spec {
  const char* name;
  std::vector<Arg> args;
};
const Spec kSpecs[] = {
    {"save_secure_data", {{"filename", 't'}, {"data", 't'}}},
    {"load_secure_data", {{"filename", 't'}}},
    {"encrypt_file_chunk", {{"key", 'b'}, {"chunk", 'b'}, {"chunkIndex", 'u'}}},
    {"decrypt_file_chunk", {{"key", 'b'}, {"encryptedChunk", 'b'}}},
    {"write_received_chunk", {{"filename", 't'}, {"chunk", 'b'}, {"isFirst", 'o'}, {"transferId", 'i'}}},
};

bool fits(const json& v, char kind) {
  switch (kind) {
    case 't':
    case 'i':
      return v.is_string();
    case 'o':
      return v.is_boolean();
    case 'u':
      return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu;
    case 'b':
      if (!v.is_array()) return false;
      for (const auto& e : v) {
        if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return false;
      }
      return true;
  }
  return false;
}

// The key at which a whole-document reading says the call must be refused.
std::optional<std::string> expected_refusal(const Spec& spec, const json& doc) {
  for (const auto& arg : spec.args) {
    if (!doc.is_object() || !doc.contains(arg.key)) {
      if (arg.kind == 'i' && doc.is_object()) continue;
      return std::string(arg.key);
    }
    if (!fits(doc[arg.key], arg.kind)) return std::string(arg.key);
  }
  return std::nullopt;
}

AppHandle& shared_handle() {
  // One handle for the whole run, so the transfer table and the in-memory disk
  // carry state from one input to the next, as in the program.
  static AppHandle handle(kAppIdentifier, PlatformServices{std::make_unique<Folders>(), std::make_unique<MemFiles>(),
                                                           std::make_unique<Protection>(), std::make_unique<Counter>(),
                                                           std::make_unique<linux_platform::OpenSslCipher>()});
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 200000) return 0;
  AppHandle& handle = shared_handle();
  auto& mem = static_cast<MemFiles&>(handle.files());
  if (mem.files.size() > 64) mem.files.clear();
  if (handle.received_transfers().size() > 64) handle.received_transfers().clear();

  const std::uint8_t pick = data[0];
  const std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick == 0xFF) {
    // The rest is one of the page's binary call frames.
    std::optional<std::uint32_t> id;
    auto call = decode_call(args, id);
    if (call && call->kind == CallFrame::Kind::kCommand) {
      Recording commands;
      auto reply = run_command(commands, handle, call->name, std::move(call->args));
      if (!is_native_command(call->name) && (reply || commands.ran)) abort();
      auto frame = encode_reply(*id, reply);
      if (!decode_reply(frame) || decode_reply(frame)->id != *id) abort();
    } else if (!call && args.size() >= 5 && !id) {
      abort();  // long enough to name the call
    }
    return 0;
  }
  if (pick >= 5) {
    // An unknown or near-miss name is declined whatever the arguments.
    std::string name = std::string(kSpecs[pick % 5].name).substr(0, pick % 17);
    if (pick & 0x80) name += " ";
    Recording commands;
    auto reply = handle_command(commands, handle, name, args);
    if (!is_native_command(name) && (reply || commands.ran)) abort();
    return 0;
  }

  const Spec& spec = kSpecs[pick];
  Recording commands;
  auto reply = handle_command(commands, handle, spec.name, args);
  json doc = json::parse(args.begin(), args.end(), nullptr, false);
  // A lone surrogate escape is taken as U+FFFD by the handler and refused by
  // the library: no verdict to compare.
  if (doc.is_discarded()) {
    try {
      (void)json::parse(args.begin(), args.end());
    } catch (const json::exception& e) {
      if (std::string_view(e.what()).find("surrogate") != std::string_view::npos) return 0;
    }
  }
  // A raw NUL byte is never JSON; the whole-document reader stops at one and
  // would accept "{...}\0junk", the handler refuses the text.
  const bool not_json = doc.is_discarded() || args.find('\0') != std::string_view::npos;
  std::optional<std::string> refusal =
      not_json ? std::optional<std::string>(spec.args[0].key) : expected_refusal(spec, doc);
  if (refusal) {
    if (reply || commands.ran) abort();
    if (reply.error().find("`" + *refusal + "`") == std::string::npos) abort();
  } else {
    if (!commands.ran) abort();
    if (reply) {
      // Every success is valid JSON, and bytes stay bytes.
      json out = json::parse(*reply, nullptr, false);
      if (out.is_discarded()) abort();
    }
  }
  CommandArguments raw;
  raw.form = CommandArguments::Form::kRawBytes;
  (void)run_command(handle, spec.name, std::move(raw));
  return 0;
}
