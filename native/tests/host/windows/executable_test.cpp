// The built lorvex.exe, read back as a file (its PE headers and resources) and
// run with the SDK's real loader beside it and no WebView2 runtime (wine has
// none): it starts, opens its log file and ends at the web view's environment,
// saying so in a message box too. The runs are on a display, where the test
// reads each box and answers it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/path_text.h"
#include "platform/windows/windows_services.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads a whole file into bytes; a file that cannot be opened gives an empty vector.
Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// These are little-endian readers. A read that would run past the end gives 0 rather than failing,
// so a short or damaged file yields zero fields that later checks reject or skip. For example,
// bytes 0x4D 0x5A read by u16 at 0 give 0x5A4D.
std::uint32_t u16(const Bytes& b, std::size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
std::uint32_t u32(const Bytes& b, std::size_t at) { return at + 4 <= b.size() ? u16(b, at) | (u16(b, at + 2) << 16) : 0; }
// The low word is read at the given offset and the high word at offset + 4.
std::uint64_t u64(const Bytes& b, std::size_t at) { return u32(b, at) | (std::uint64_t{u32(b, at + 4)} << 32); }

// A small reader of a PE32+ file: the fields the tests look at, and the
// resource tree as type -> id -> data (the first language of each).
struct PeFile {
  // The optional header's Subsystem field, and the stack size reserved for the main thread.
  std::uint32_t subsystem = 0;
  std::uint64_t stack_reserve = 0;
  // Maps resource type to id to the data of that id's first language entry.
  std::map<std::uint32_t, std::map<std::uint32_t, Bytes>> resources;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sections;  // not used for ids: (rva, file offset, size) below
  // A section's position in memory (rva) and in the file (offset). Its size is the larger of its
  // virtual and raw sizes, so either extent maps.
  struct Section {
    std::uint32_t rva, size, offset;
  };
  std::vector<Section> mapped;
  Bytes file;

  // Finds the section covering an RVA and shifts it into the file. For example, RVA 0x2010 in a
  // section at RVA 0x2000 with file offset 0x600 gives 0x610. Returns nullopt when no section
  // covers the RVA.
  std::optional<std::size_t> offset_of(std::uint32_t rva) const {
    for (const Section& s : mapped)
      if (rva >= s.rva && rva < s.rva + s.size) return s.offset + (rva - s.rva);
    return std::nullopt;
  }
};

// Returns nullopt only for a file that is not MZ, lacks the PE signature or is not PE32+. A PE
// whose resource RVA maps to no section still returns its header fields, with no resources.
std::optional<PeFile> read_pe(const fs::path& path) {
  PeFile pe;
  pe.file = slurp(path);
  const Bytes& b = pe.file;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  // e_lfanew at 0x3C holds the offset of the NT headers.
  const std::size_t nt = u32(b, 0x3C);
  if (u32(b, nt) != 0x00004550) return std::nullopt;  // "PE\0\0"
  const std::size_t coff = nt + 4;
  // The section count is at COFF +2 and the optional header size at +16. The optional header
  // starts right after the 20-byte COFF header.
  const std::uint32_t sections = u16(b, coff + 2);
  const std::size_t optional = coff + 20;
  const std::uint32_t optional_size = u16(b, coff + 16);
  if (u16(b, optional) != 0x20B) return std::nullopt;  // PE32+
  // In a PE32+ optional header, Subsystem is at 68 and SizeOfStackReserve at 72. The data
  // directories start at 112 with 8 bytes each, so the resource directory (index 2) is at 128.
  pe.subsystem = u16(b, optional + 68);
  pe.stack_reserve = u64(b, optional + 72);
  const std::uint32_t resource_rva = u32(b, optional + 112 + 2 * 8);
  // Section headers follow the optional header at 40 bytes each: VirtualSize at 8, VirtualAddress
  // at 12, SizeOfRawData at 16 and PointerToRawData at 20.
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::size_t header = optional + optional_size + 40 * i;
    pe.mapped.push_back({u32(b, header + 12), std::max(u32(b, header + 8), u32(b, header + 16)), u32(b, header + 20)});
  }
  const auto base = pe.offset_of(resource_rva);
  if (!base) return pe;
  // Three levels: type, id, language; entries with the high bit set lead to a directory.
  const auto entries = [&](std::size_t directory) {
    // Named and id entries are read together, with their counts at 12 and 14. Each entry is 8
    // bytes from offset 16: an id or name, then an offset from the resource base.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const std::uint32_t count = u16(b, directory + 12) + u16(b, directory + 14);
    for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(u32(b, directory + 16 + 8 * i), u32(b, directory + 20 + 8 * i));
    return out;
  };
  for (auto [type, to_ids] : entries(*base)) {
    // A type entry without the directory bit is skipped, so only the shape type, id, language,
    // data is read.
    if (!(to_ids & 0x80000000u)) continue;
    for (auto [id, to_languages] : entries(*base + (to_ids & 0x7FFFFFFFu))) {
      if (!(to_languages & 0x80000000u)) continue;
      const auto languages = entries(*base + (to_languages & 0x7FFFFFFFu));
      // Only the first language is kept, and it must point to data, not to another directory.
      if (languages.empty() || (languages.front().second & 0x80000000u)) continue;
      // A data entry holds the data's RVA and then its size. Data that would run past the end of
      // the file is dropped.
      const std::size_t leaf = *base + languages.front().second;
      const auto data = pe.offset_of(u32(b, leaf));
      const std::uint32_t size = u32(b, leaf + 4);
      if (data && *data + size <= b.size()) pe.resources[type][id] = Bytes(b.begin() + *data, b.begin() + *data + size);
    }
  }
  return pe;
}

// The frames of an .ico file, in order: (width, bit count, image bytes).
struct Frame {
  std::uint32_t size, bits;
  Bytes image;
};
// Reads the image count at 4 and the 16-byte entries from 6. In each entry the width byte is at 0
// (0 means 256), the bit count at 6, the image size at 8 and its file offset at 12.
std::vector<Frame> ico_frames(const Bytes& b) {
  std::vector<Frame> frames;
  for (std::uint32_t i = 0; i < u16(b, 4); ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::uint32_t size = u32(b, entry + 8), offset = u32(b, entry + 12);
    frames.push_back({b[entry] == 0 ? 256u : b[entry], u16(b, entry + 6), Bytes(b.begin() + offset, b.begin() + offset + size)});
  }
  return frames;
}

// A PNG-compressed frame begins with the 8-byte PNG signature. An image of exactly those 8 bytes
// does not count.
bool is_png(const Bytes& image) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return image.size() > 8 && std::memcmp(image.data(), kSignature, 8) == 0;
}

// One node of a version block: key, value and children.
struct VersionNode {
  std::string key;
  Bytes value;
  // Set when wType is 1; the value is then UTF-16 and its length counts characters.
  bool text = false;
  std::vector<VersionNode> children;
};
// Rounds up to a multiple of 4, so 6 becomes 8 and 8 stays 8.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
// The node layout is wLength, wValueLength, wType, a zero-ended UTF-16 key, padding to 4, the
// value, padding, and then children until wLength is used up. The key is narrowed unit by unit, so
// only ASCII keys compare as written.
VersionNode parse_version(const Bytes& b, std::size_t at) {
  VersionNode node;
  const std::size_t length = u16(b, at), value_length = u16(b, at + 2);
  node.text = u16(b, at + 4) == 1;
  std::size_t p = at + 6;
  for (; u16(b, p) != 0; p += 2) node.key += static_cast<char>(u16(b, p));
  p = align4(p + 2);
  // A text value's length counts UTF-16 units, so 5 characters take 10 bytes.
  const std::size_t value_bytes = node.text ? value_length * 2 : value_length;
  node.value.assign(b.begin() + p, b.begin() + std::min(p + value_bytes, b.size()));
  p = align4(p + value_bytes);
  // The + 6 leaves room for a child's three header words. Each child is stepped over by its own
  // wLength, rounded up to 4.
  while (p + 6 < at + length) {
    node.children.push_back(parse_version(b, p));
    p = align4(p + u16(b, p));
  }
  return node;
}
// Narrows the value unit by unit and drops zero units, such as the terminator.
std::string text_value(const VersionNode& node) {
  std::string out;
  for (std::size_t i = 0; i + 1 < node.value.size(); i += 2)
    if (std::uint32_t c = u16(node.value, i); c != 0) out += static_cast<char>(c);
  return out;
}

// The executable is parsed once for the whole suite. Every test asserts that it parsed before
// using it.
class Executable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pe = read_pe(LORVEX_EXE_PATH); }
  static inline std::optional<PeFile> pe;
};

// Subsystem 2 is the Windows GUI subsystem, and 1048576 bytes is 1 MiB.
TEST_F(Executable, IsAProgramOfTheGraphicalSubsystemWithAOneMebibyteStack) {
  ASSERT_TRUE(pe) << "not a PE32+ file: " << LORVEX_EXE_PATH;
  EXPECT_EQ(pe->subsystem, 2u) << "IMAGE_SUBSYSTEM_WINDOWS_GUI";
  EXPECT_EQ(pe->stack_reserve, 1048576u);
}

// Resource type 14 is a group icon and type 3 is an icon; the group's entries name the icon ids.
TEST_F(Executable, IconGroup32512HoldsTheSixPngFramesOfIconIcoInOrder) {
  ASSERT_TRUE(pe);
  ASSERT_TRUE(pe->resources.count(14) && pe->resources[14].count(32512)) << "RT_GROUP_ICON 32512";
  EXPECT_EQ(pe->resources[14].size(), 1u) << "one icon group";
  const Bytes& group = pe->resources[14][32512];
  const auto ico = ico_frames(slurp(LORVEX_ICON_PATH));
  ASSERT_EQ(u16(group, 4), 6u);
  ASSERT_EQ(ico.size(), 6u);
  // The group lists its frames in this width order, and icon.ico holds its frames in the same
  // order, so frame i of each is compared directly.
  const std::uint32_t order[] = {32, 16, 24, 48, 64, 256};
  for (std::uint32_t i = 0; i < 6; ++i) {
    // Group entries are 14 bytes each from offset 6: width at 0 (0 for 256), bit count at 6, byte
    // size at 8 and the icon's resource id at 12.
    const std::size_t entry = 6 + 14 * i;
    const std::uint32_t width = group[entry] == 0 ? 256 : group[entry];
    EXPECT_EQ(width, order[i]) << i;
    EXPECT_EQ(u16(group, entry + 6), 32u) << "32-bit frame " << i;
    const std::uint32_t id = u16(group, entry + 12);
    ASSERT_TRUE(pe->resources[3].count(id)) << "RT_ICON " << id;
    const Bytes& image = pe->resources[3][id];
    EXPECT_TRUE(is_png(image)) << "frame " << i << " is PNG";
    // The size the group records must equal the icon resource's actual size.
    EXPECT_EQ(u32(group, entry + 8), image.size());
    EXPECT_EQ(ico[i].size, order[i]);
    EXPECT_EQ(ico[i].bits, 32u);
    EXPECT_TRUE(is_png(ico[i].image)) << "icon.ico frame " << i << " is PNG";
    EXPECT_EQ(image, ico[i].image) << "frame " << i << " is icon.ico's own";
  }
}

// RT_VERSION is resource type 16, and its block has id 1.
TEST_F(Executable, VersionBlockShowsTheNamesAndZeroPointOnePointZero) {
  ASSERT_TRUE(pe);
  ASSERT_TRUE(pe->resources.count(16) && pe->resources[16].count(1)) << "RT_VERSION 1";
  const VersionNode root = parse_version(pe->resources[16][1], 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // The root's value is the 52-byte fixed file info, starting with its signature. File version MS
  // and LS are at 8 and 12, product version at 16 and 20; an MS of 0x00000001 means major 0, minor
  // 1.
  ASSERT_EQ(root.value.size(), 52u);
  EXPECT_EQ(u32(root.value, 0), 0xFEEF04BDu);
  EXPECT_EQ(u32(root.value, 8), 0x00000001u) << "file version 0.1";
  EXPECT_EQ(u32(root.value, 12), 0x00000000u) << "file version .0.0";
  EXPECT_EQ(u32(root.value, 16), 0x00000001u) << "product version 0.1";
  EXPECT_EQ(u32(root.value, 20), 0x00000000u) << "product version .0.0";
  const VersionNode* strings = nullptr;
  for (const VersionNode& child : root.children)
    if (child.key == "StringFileInfo") strings = &child;
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->children.size(), 1u) << "one string table";
  const VersionNode& table = strings->children.front();
  EXPECT_EQ(table.key, "000004b0") << "language-neutral, code page 1200";
  std::map<std::string, std::string> values;
  // Strings are collected by key, so their order in the table does not matter.
  for (const VersionNode& value : table.children) values[value.key] = text_value(value);
  const std::map<std::string, std::string> expected = {{"CompanyName", "lorvex"},   {"FileDescription", "lorvex"},
                                                       {"FileVersion", "0.1.0"},    {"ProductName", "lorvex"},
                                                       {"ProductVersion", "0.1.0"}};
  EXPECT_EQ(values, expected);
}

// RT_MANIFEST is type 24. Whatever id the manifest has, it must be the only one.
TEST_F(Executable, ManifestHasItsOneDependencyOnCommonControlsSix) {
  ASSERT_TRUE(pe);
  ASSERT_EQ(pe->resources[24].size(), 1u) << "one manifest";
  const Bytes& bytes = pe->resources[24].begin()->second;
  const std::string manifest(bytes.begin(), bytes.end());
  std::size_t dependencies = 0;
  // Counts each occurrence of the opening tag text in the manifest.
  for (std::size_t at = manifest.find("<dependency>"); at != std::string::npos; at = manifest.find("<dependency>", at + 1))
    ++dependencies;
  EXPECT_EQ(dependencies, 1u) << manifest;
  std::smatch identity;
  // The attributes of the first dependency's identity are captured. Each expected attribute is
  // then looked up as a substring, so their order and any attributes between them do not matter.
  ASSERT_TRUE(std::regex_search(manifest, identity,
                                std::regex(R"(<dependency>\s*<dependentAssembly>\s*<assemblyIdentity([^>]*)/>)")))
      << manifest;
  const std::string attributes = identity[1];
  for (const char* attribute : {R"(type="win32")", R"(name="Microsoft.Windows.Common-Controls")", R"(version="6.0.0.0")",
                                R"(processorArchitecture="*")", R"(publicKeyToken="6595b64144ccf1df")", R"(language="*")"})
    EXPECT_NE(attributes.find(attribute), std::string::npos) << attribute;
}

// Runs the program with its standard output and standard error in files; its
// status, what it wrote to each and the message boxes it showed (each
// answered with OK once read).
struct Box {
  std::string title, text;
};
struct Run {
  // The program's exit code, or 1 when it was still running after a minute and had to be ended.
  DWORD status = 0;
  std::string out, err;
  std::vector<Box> boxes;
};

// Reads up to 2047 characters of a window's text. Non-ASCII characters become '?', so texts
// compare as plain strings.
std::string window_text(HWND window) {
  wchar_t text[2048] = {};
  GetWindowTextW(window, text, 2048);
  std::string out;
  for (const wchar_t* c = text; *c; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
  return out;
}

// The visible dialog boxes of process `id`: their title and the text of their static controls.
std::vector<std::pair<HWND, Box>> dialogs_of(DWORD id) {
  struct Search {
    DWORD id;
    std::vector<std::pair<HWND, Box>> found;
  } search{id, {}};
  // A top-level window counts only if it belongs to the process, is visible and has class #32770,
  // the dialog class that message boxes use.
  EnumWindows(
      [](HWND window, LPARAM raw) -> BOOL {
        auto* search = reinterpret_cast<Search*>(raw);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner != search->id || !IsWindowVisible(window) || std::wstring(name) != L"#32770") return TRUE;
        Box box{window_text(window), {}};
        // The box text is its Static children's texts joined in child order, with empty ones
        // skipped.
        EnumChildWindows(
            window,
            [](HWND child, LPARAM raw_box) -> BOOL {
              wchar_t name[64] = {};
              GetClassNameW(child, name, 64);
              const std::string text = window_text(child);
              if (_wcsicmp(name, L"Static") == 0 && !text.empty()) reinterpret_cast<Box*>(raw_box)->text += text;
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&box));
        search->found.emplace_back(window, box);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}
std::optional<Run> run_program(const std::wstring& arguments, bool with_streams = true) {
  // The handles are made inheritable so the child can write into the two files.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The paths are relative to the test's working directory, and CREATE_ALWAYS empties both files
  // on each run.
  const fs::path out_path = fs::absolute("run-stdout.txt"), err_path = fs::absolute("run-stderr.txt");
  const auto open = [&](const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE out = open(out_path), err = open(err_path);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return std::nullopt;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Without STARTF_USESTDHANDLES and handle inheritance, the child starts with no standard
  // streams, which the last run test relies on.
  startup.dwFlags = with_streams ? STARTF_USESTDHANDLES : 0;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring command = L"\"" + fs::absolute(LORVEX_EXE_PATH).native() + L"\"" + arguments;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, with_streams, 0, nullptr, nullptr,
                                      &startup, &process);
  // The parent's copies are closed at once; the child writes through its inherited ones, and the
  // files are read only after it ends.
  CloseHandle(out);
  CloseHandle(err);
  if (!started) return std::nullopt;
  Run run;
  // Polls every 100 ms for up to 60 seconds. Each poll records every visible dialog and answers it
  // with OK, so a box still showing at the next poll would be recorded again.
  const ULONGLONG end = GetTickCount64() + 60000;
  while (WaitForSingleObject(process.hProcess, 100) == WAIT_TIMEOUT && GetTickCount64() < end) {
    for (const auto& [dialog, box] : dialogs_of(process.dwProcessId)) {
      run.boxes.push_back(box);
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
  }
  TerminateProcess(process.hProcess, 1);  // a program still running after a minute: the test fails on its status
  // Waits for the process to end before its exit code and output files are read.
  WaitForSingleObject(process.hProcess, 5000);
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  const auto text = [](const fs::path& path) {
    const Bytes bytes = slurp(path);
    return std::string(bytes.begin(), bytes.end());
  };
  run.out = text(out_path);
  run.err = text(err_path);
  return run;
}

// Matches the whole of standard error: exactly one line naming the chain of failures, ending with
// an OS error number and a newline.
const std::regex kNoRuntime(
    R"(^failed to set up the window main: the web view's environment: the WebView2 runtime is needed and none is installed: .+ \(os error \d+\)\n$)");

// The program's one box shows the line of standard error, under the window's title.
void expect_one_box_with(const Run& run, const std::string& line) {
  // The box text is the stderr line without its final newline, and the box title is the window's
  // title.
  ASSERT_EQ(run.boxes.size(), 1u) << "one message box";
  EXPECT_EQ(run.boxes.front().title, "Lorvex");
  EXPECT_EQ(run.boxes.front().text, line.substr(0, line.size() - (line.ends_with("\n") ? 1 : 0)));
}

TEST(ExecutableRun, WithoutAWebViewRuntimeItOpensItsLogFileAndEndsWith101TouchingNoDataFile) {
  // The real known folders are used; the log and data folders are cleared first so the existence
  // checks reflect this run only.
  windows_platform::WindowsKnownFolders folders;
  auto local = folders.local_app_data();
  auto roaming = folders.roaming_app_data();
  ASSERT_TRUE(local && roaming);
  const fs::path logs = *local / "com.lorvex.messenger" / "logs";
  const fs::path data = *roaming / "com.lorvex.messenger";
  std::error_code ignored;
  fs::remove_all(logs, ignored);
  fs::remove_all(data, ignored);
  // The same checks run with no arguments and with an unknown argument, which must change nothing.
  for (const std::wstring& arguments : {std::wstring(), std::wstring(L" --an-argument changes-nothing")}) {
    auto run = run_program(arguments);
    ASSERT_TRUE(run) << "the program did not start";
    // 101 is the exit status every failed start-up in these tests ends with.
    EXPECT_EQ(run->status, 101u);
    EXPECT_TRUE(std::regex_match(run->err, kNoRuntime)) << "one line naming the web view's set-up: " << run->err;
    expect_one_box_with(*run, run->err);
    EXPECT_TRUE(fs::is_regular_file(logs / "lorvex.log")) << "the log file under the local application-data folder";
    EXPECT_NE(run->out.find("[ERROR] failed to set up the window main: the web view's environment: "), std::string::npos)
        << "the web view's failure is a record of the platform: " << run->out;
    EXPECT_FALSE(fs::exists(data)) << "no data file, not even the data folder";
  }
  // At start-up a log file of 40,000 bytes or more is begun again; the web
  // view's failure record is then its only line.
  std::ofstream(logs / "lorvex.log", std::ios::binary | std::ios::trunc) << std::string(40'000, 'o');
  // The program is run once more against a 40,000-byte log; the regex then requires a single dated
  // record in the file.
  ASSERT_TRUE(run_program(L""));
  const Bytes begun = slurp(logs / "lorvex.log");
  const std::string line(begun.begin(), begun.end());
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]]+\]\[ERROR\] failed [^\n]+\n$)")))
      << line;
  // A 39,000-byte log is under the limit, so it keeps its content and gains one record the same
  // length as the line above.
  std::ofstream(logs / "lorvex.log", std::ios::binary | std::ios::trunc) << std::string(39'000, 'o');
  ASSERT_TRUE(run_program(L""));
  EXPECT_EQ(fs::file_size(logs / "lorvex.log"), 39'000u + line.size()) << "a smaller one is kept and appended to";
}

// The only difference from the runs above is that the program gets no standard handles at all.
TEST(ExecutableRun, WithoutStandardStreamsItEndsTheSameWay) {
  auto local = windows_platform::WindowsKnownFolders().local_app_data();
  ASSERT_TRUE(local);
  const fs::path log = *local / "com.lorvex.messenger" / "logs" / "lorvex.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  auto run = run_program(L"", false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 101u);
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->out, "");
  EXPECT_TRUE(fs::is_regular_file(log));
  // What standard error would have said is in the box.
  ASSERT_EQ(run->boxes.size(), 1u);
  // The box text lacks the final newline, which is added back so kNoRuntime can match it.
  EXPECT_TRUE(std::regex_match(run->boxes.front().text + "\n", kNoRuntime)) << run->boxes.front().text;
}

// A plain file where the application folder belongs makes the log folder impossible to create.
TEST(ExecutableRun, ALogFolderThatCannotBeMadeEndsTheStartUpWith101) {
  auto local = windows_platform::WindowsKnownFolders().local_app_data();
  ASSERT_TRUE(local);
  const fs::path app = *local / "com.lorvex.messenger";
  std::error_code ignored;
  fs::remove_all(app, ignored);
  std::ofstream(app, std::ios::binary) << "a file where the folder belongs";
  auto run = run_program(L"");
  // The file is removed before any assertion, so a failing check does not leave it behind for
  // other tests.
  fs::remove(app, ignored);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 101u);
  EXPECT_TRUE(std::regex_match(run->err,
                               std::regex(R"(^error while running the application: plug-in log: .+ \(os error \d+\)\n$)")))
      << run->err;
  expect_one_box_with(*run, run->err);
}

}  // namespace
}  // namespace lorvex
