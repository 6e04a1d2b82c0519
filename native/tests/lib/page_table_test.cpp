// The page-file table: the serving rule with its fallbacks, Brotli expansion,
// and the table compiled from ui/ against the files themselves.
#include "lib/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "lib/logging.h"
#include "lib/page_table_hash.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;

// Sizes the buffer with the encoder's worst-case bound plus 16 bytes of slack; size goes in as
// capacity and comes back as the bytes used, and a failed encode is recorded as a test failure
// instead of stopping the fixture.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // Trims the buffer down to the length the encoder reported.
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Resolved from this source file's own path at build time: three levels up from the tests/lib
// folder, then ui, so the test only finds the files when run where the source tree still sits.
const fs::path kUi = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "ui";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a path that cannot be opened yields an empty string rather
  // than an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds five valid entries whose bodies are "content of " plus their key, and one broken stream
// under /corrupt.js.
class ServingRule : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : {"/index.html", "/style.css", "/js/app.js", "/about.html", "/docs/index.html"})
      streams.push_back(compress(std::string("content of ") + key));
    // Five bytes that start a Brotli stream but do not finish it, so expansion fails and the rule
    // must treat /corrupt.js as missing.
    streams.push_back({0x1b, 0x03, 0x00, 0xf8, 0xa5});  // not a whole Brotli stream
    // Stream i is paired with keys[i], so this list must stay in the same order as the pushes
    // above: five compressed keys, then the broken stream.
    const char* keys[] = {"/index.html", "/style.css", "/js/app.js", "/about.html", "/docs/index.html", "/corrupt.js"};
    for (std::size_t i = 0; i < streams.size(); ++i) files.push_back({keys[i], streams[i]});
    table.files = files;
  }
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<PageFile> files;
  PageFileTable table;
};

// Each row gives a request and the key whose entry must be served; checking the body as well
// proves the right stream was expanded, not just the right key chosen.
TEST_F(ServingRule, EveryRequestGetsTheEntryTheRuleNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/style.css", "/style.css"},
      {"/style.css/", "/style.css"},        // one trailing "/" dropped
      {"/js%2Fapp.js", "/js/app.js"},       // percent-decoded
      {"/js/%61pp.js", "/js/app.js"},
      {"/about", "/about.html"},            // key + ".html"
      {"/docs", "/docs/index.html"},        // key + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/JS/APP.JS", "/index.html"},        // no case folding
      {"/favicon.ico", "/index.html"},      // outside the table: the page itself
      {"/%2e%2e/index.html", "/index.html"},
      {"/style.css//", "/index.html"},      // only one "/" is dropped
      {"/%zz", "/index.html"},
      {"/index.html%00.js", "/index.html"},
      {"/corrupt.js", "/index.html"},       // a stream that does not expand counts as missing
  };
  for (const auto& [request, key] : rows) {
    SCOPED_TRACE(request);
    auto page = serve_page(table, request);
    // Stops the row at once, since the next lines dereference the page.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, key);
    EXPECT_EQ(text_of(page->body), std::string("content of ") + key);
  }
}

// A hit logs nothing, a miss that a fallback rescues logs a DEBUG line for the missed key, and a
// request that nothing serves ends with an ERROR line.
TEST_F(ServingRule, MissesAreDebugRecordsAndNoPageAtAllAnErrorRecord) {
  std::string out;
  // Captures every byte the facility writes, so the assertions can search the log text.
  struct Sink final : LogStream {
    std::string* out;
    explicit Sink(std::string* o) : out(o) {}
    Outcome write(std::string_view bytes, std::string&) override { out->append(bytes); return Outcome::Written; }
  };
  // All three folders point at one temp path that is never created, because every file call below
  // is answered in memory.
  struct Folders final : KnownFolders {
    fs::path root = fs::temp_directory_path() / "lorvex-serve";  // never touched: the files live in memory
    Result<fs::path> roaming_app_data() const override { return root; }
    Result<fs::path> local_app_data() const override { return root; }
    Result<fs::path> downloads() const override { return root; }
  } folders;
  // Every file operation succeeds without touching the disk: opened files accept all written
  // bytes, read nothing and report size zero.
  struct MemoryFiles final : Files {
    struct Null final : OpenFile {
      SysResult<std::size_t> write(std::span<const std::uint8_t> d) override { return d.size(); }
      SysResult<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
      std::optional<std::uint64_t> size() override { return 0; }
      SysResult<FileIdentity> identity() override { return FileIdentity{}; }
      SysResult<void> sync() override { return {}; }
      SysResult<void> close() override { return {}; }
    };
    SysResult<void> attributes(const fs::path&) override { return {}; }
    SysResult<void> create_directories(const fs::path&) override { return {}; }
    SysResult<std::unique_ptr<OpenFile>> open_read(const fs::path&) override { return std::make_unique<Null>(); }
    SysResult<std::unique_ptr<OpenFile>> create_new(const fs::path&) override { return std::make_unique<Null>(); }
    SysResult<std::unique_ptr<OpenFile>> open_append(const fs::path&) override { return std::make_unique<Null>(); }
    SysResult<std::unique_ptr<OpenFile>> open_append_existing(const fs::path&) override { return std::make_unique<Null>(); }
    SysResult<void> rename(const fs::path&, const fs::path&) override { return {}; }
    SysResult<std::vector<FolderEntry>> list_folder(const fs::path&) override { return std::vector<FolderEntry>{}; }
    SysResult<void> remove(const fs::path&) override { return {}; }
    SysResult<void> sync_folder(const fs::path&) override { return {}; }
  } memory_files;
  LogFacility::Options options;
  options.out = std::make_unique<Sink>(&out);
  LogFacility log(std::move(options));
  // The facility must be set up before it is installed as the logger the page code writes to.
  ASSERT_TRUE(log.set_up(folders, memory_files, "com.lorvex.messenger", "lorvex"));
  ASSERT_TRUE(install_logger(&log));

  ASSERT_TRUE(serve_page(table, "/index.html"));
  EXPECT_EQ(out, "") << "a hit writes nothing";
  ASSERT_TRUE(serve_page(table, "/about"));
  // The miss is logged under the text as requested, while the found fallback /about.html is never
  // mentioned.
  EXPECT_NE(out.find("[lorvex::host::pages][DEBUG] page file /about not found"), std::string::npos);
  EXPECT_EQ(out.find("about.html"), std::string::npos);

  // Only /style.css is left, so /nothing misses its own key, its ".html" form and the /index.html
  // fallback.
  const std::vector<PageFile> without_index = {files[1]};
  // The two fields after the file list are left empty.
  PageFileTable bare{without_index, {}, {}};
  out.clear();
  EXPECT_FALSE(serve_page(bare, "/nothing"));
  EXPECT_NE(out.find("[DEBUG] page file /nothing.html not found"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG] page file /index.html not found"), std::string::npos);
  EXPECT_NE(out.find("[lorvex::host::pages][ERROR] no page file for /nothing"), std::string::npos);
}

// Expansion accepts exactly one complete stream: a missing last byte, one extra trailing byte or
// no bytes at all each fail, while a compressed empty text expands to zero bytes.
TEST(PageExpansion, OnlyOneWholeStreamExpands) {
  auto stream = compress("hello page");
  EXPECT_EQ(text_of(*expand_page_file(stream)), "hello page");
  auto truncated = stream;
  truncated.pop_back();
  EXPECT_FALSE(expand_page_file(truncated));
  auto trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(expand_page_file(trailing));
  EXPECT_FALSE(expand_page_file({}));
  EXPECT_EQ(expand_page_file(compress(""))->size(), 0u);
}

// Valid escapes decode in either hex letter case and may yield any byte, even NUL; a lone "%", a
// single digit or non-hex digits are kept as written.
TEST(PercentDecoding, EscapesBecomeBytesAndBrokenOnesStay) {
  const std::pair<const char*, std::string> rows[] = {
      {"/a%2Fb", "/a/b"}, {"%41%62", "Ab"}, {"%e2%82%ac", "\xe2\x82\xac"}, {"%", "%"},
      {"%4", "%4"},       {"%zz1", "%zz1"}, {"100%", "100%"},             {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(percent_decode(in), out) << in;
}

// The hash is quoted and prefixed "sha256-"; CRLF and lone CR both hash as LF, but blank lines are
// kept, so an extra "\n" changes the result.
TEST(ScriptHash, LineEndsAreMadeLfBeforeHashing) {
  // printf 'a\nb\n' | sha256sum, in base64.
  const std::string lf = page_script_hash("a\nb\n");
  EXPECT_EQ(lf, "'sha256-" "kRFp3arxRq/1OfWMJsSJrzuJLf8P4oPBwmTGWuWqWaI=" "'");
  EXPECT_EQ(page_script_hash("a\r\nb\r\n"), lf);
  EXPECT_EQ(page_script_hash("a\rb\r"), lf);
  EXPECT_NE(page_script_hash("a\n\nb\n"), lf);
}

TEST(CompiledPageTable, EveryEntryIsItsUiFileByteForByte) {
  const PageFileTable table = compiled_page_files();
  std::set<std::string> on_disk, in_table;
  // Walks ui/ recursively, skipping dot files, editor backups ending in "~" and ".swp" swap files,
  // and records each remaining file as "/" plus its forward-slash relative path.
  for (const auto& entry : fs::recursive_directory_iterator(kUi)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.front() != '.' && name.back() != '~' && !name.ends_with(".swp"))
      on_disk.insert("/" + fs::relative(entry.path(), kUi).generic_string());
  }
  std::vector<std::string> hashes;
  for (const PageFile& file : table.files) {
    in_table.insert(std::string(file.key));
    auto body = expand_page_file(file.brotli);
    ASSERT_TRUE(body) << file.key;
    // Keys begin with "/", which is dropped so the key joins under kUi instead of replacing it as
    // an absolute path.
    const std::string source = slurp(kUi / std::string(file.key).substr(1));
    EXPECT_TRUE(text_of(*body) == source) << file.key << " differs from ui/";
    // Hashes are collected in table order from the files on disk, so the positional comparison
    // below requires script_hashes to follow the order of the .js entries.
    if (file.key.ends_with(".js")) hashes.push_back(page_script_hash(source));
  }
  // Comparing sets catches both a ui/ file missing from the table and a table entry with no file
  // left behind it.
  EXPECT_EQ(in_table, on_disk) << "rebuild after adding or removing a page file";
  for (const char* key : {"/index.html", "/style.css", "/js/app.js", "/js/auth.js", "/js/crypto.js",
                          "/js/friendcode.js", "/js/p2p.js", "/js/signal.js"})
    EXPECT_TRUE(table.find(key)) << key;
  ASSERT_EQ(table.script_hashes.size(), hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(table.script_hashes[i], hashes[i]);
  // Entries must be in ascending key order.
  EXPECT_TRUE(std::is_sorted(table.files.begin(), table.files.end(),
                             [](const PageFile& a, const PageFile& b) { return a.key < b.key; }));
  EXPECT_TRUE(table.inline_script_hashes.empty());
}

}  // namespace
}  // namespace lorvex
