// The shells' shared rules: the bridge's answers to call frames, page origins,
// and which links go to the desktop's handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <fstream>

#include "lib/bridge.h"
#include "lib/link_rules.h"
#include "lib/call_frame.h"
#include "lib/path_text.h"

namespace lorvex {
namespace {

namespace fs = std::filesystem;

// A bridge over a recording command handler, showing `origin` in its window.
struct BridgeWorld {
  // The origin the page reports; tests reassign it to see how the bridge treats a foreign page.
  std::string origin = "lorvex://localhost";
  std::vector<std::string> ran, links;
  // Members are initialised in declaration order, so granted, then grant (which uses it), then
  // bridge (which keeps &grant) must stay in this order.
  std::vector<std::string_view> granted{"save_secure_data", "encrypt_file_chunk", "load_secure_data"};
  AccessGrant grant{"main", "lorvex://localhost", granted};
  // The handler records every command it runs, throws bad_alloc for load_secure_data, echoes the
  // "chunk" bytes for encrypt_file_chunk, and fails with "File not found" for anything else.
  Bridge bridge{&grant, "main",
                Bridge::Calls{
                    .command = [this](std::string_view name, CommandArguments args) -> Result<CommandResult> {
                      ran.emplace_back(name);
                      if (name == "load_secure_data") throw std::bad_alloc();
                      if (name == "encrypt_file_chunk") {
                        CommandResult r;
                        r.kind = CommandResult::Kind::kBytes;
                        r.bytes = args.find("chunk")->bytes;
                        return r;
                      }
                      return fail("File not found");
                    },
                    .open_link = [this](std::string_view url) { links.emplace_back(url); },
                    .page_origin = [this] { return origin; },
                }};
  // Returns a default Reply when the answer cannot be decoded, so the caller's later expectations
  // fail instead of reading an empty optional.
  Reply call(const std::string& frame) {
    auto reply = decode_reply(bridge.answer(frame));
    EXPECT_TRUE(reply);
    return reply.value_or(Reply{});
  }
};

TEST(Bridge, AnswersGrantedCallsOfTheOwnPageWithRawBytesAndErrorTexts) {
  BridgeWorld w;
  const std::vector<std::uint8_t> chunk{0, 1, 255};
  Reply bytes = w.call(CallFrameWriter(7, "encrypt_file_chunk").bytes("chunk", chunk).frame());
  EXPECT_EQ(bytes.id, 7u);
  // A byte result is answered with status 2 and the raw bytes as payload; failures below use
  // status 3 with the error text.
  EXPECT_EQ(bytes.status, 2);
  EXPECT_EQ(bytes.payload, std::string("\x00\x01\xff", 3));
  Reply error = w.call(CallFrameWriter(8, "save_secure_data").frame());
  EXPECT_EQ(error.status, 3);
  EXPECT_EQ(error.payload, "File not found");

  // The command is not in the grant, so it is refused without reaching the handler, as the ran
  // list at the end shows.
  Reply unknown = w.call(CallFrameWriter(9, "set_window_title").frame());
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.payload, R"(command "set_window_title" is not available)");
  // A frame the bridge cannot read still gets an error reply carrying the call's id.
  Reply malformed = w.call(std::string("\x01\x0a\x00\x00\x00\x00\xff", 7));
  EXPECT_EQ(malformed.id, 10u);
  EXPECT_EQ(malformed.status, 3);
  EXPECT_EQ(w.bridge.answer("\x01\x02"), "") << "too short to name a call: no reply";

  // Memory running out while carrying a call fails that call alone.
  Reply oom = w.call(CallFrameWriter(12, "load_secure_data").frame());
  EXPECT_EQ(oom.id, 12u);
  EXPECT_EQ(oom.status, 3);
  EXPECT_EQ(oom.payload, "out of memory");

  w.origin = "https://example.test";
  // With a foreign origin the call is refused before the handler runs, which is why ran holds only
  // three names.
  Reply foreign = w.call(CallFrameWriter(11, "save_secure_data").frame());
  EXPECT_EQ(foreign.payload, kRefusedOrigin);
  EXPECT_EQ(w.ran, (std::vector<std::string>{"encrypt_file_chunk", "save_secure_data", "load_secure_data"}));
}

TEST(Bridge, OpensLinksOnlyForTheOwnPageAndAnswersNothing) {
  BridgeWorld w;
  // A link frame; the bridge answers it with nothing whether or not it opens the link.
  const std::string link = std::string("\x02\x00\x00\x00\x00", 5) + "file:///home/u/Downloads/a.txt";
  EXPECT_EQ(w.bridge.answer(link), "");
  // After the origin changes the same frame opens nothing, so exactly one link is recorded.
  w.origin = "data:";
  EXPECT_EQ(w.bridge.answer(link), "");
  EXPECT_EQ(w.links, (std::vector<std::string>{"file:///home/u/Downloads/a.txt"}));
}

// As a browser compares origins: case, default ports and user names do not count.
TEST(PageOrigin, SchemeHostAndPortOnly) {
  for (const auto& [url, origin] : std::vector<std::pair<std::string, std::string>>{
           {"lorvex://localhost/index.html", "lorvex://localhost"},
           {"lorvex://localhost/js/app.js?x#y", "lorvex://localhost"},
           {"http://127.0.0.1:3000/register.html", "http://127.0.0.1:3000"},
           {"about:blank", ""},
           {"file:///etc/passwd", ""},
           {"HTTP://Lorvex.LocalHost:80/index.html", "http://lorvex.localhost"},
           {"https://example.test:443/", "https://example.test"},
           {"http://user:pw@lorvex.localhost/", "http://lorvex.localhost"},
           {"http://[::1]:3000/x", "http://[::1]:3000"},
           {"http://evil.test\\@lorvex.localhost/", "http://evil.test"},
           {"http://lorvex.localhost:8o/", ""},
           {"http://lorvex.localhost/\nx", ""},
       })
    EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(TopFrame, ShowsOnlyTheOwnOrigin) {
  const std::string own = "http://lorvex.localhost";
  for (const auto& [url, shown] : std::vector<std::pair<std::string, bool>>{
           {"http://lorvex.localhost/index.html", true},
           {"http://lorvex.localhost/", true},
           {"http://lorvex.localhost:80/index.html?x#y", true},
           {"http://lorvex.localhost:8080/index.html", false},
           {"https://lorvex.localhost/index.html", false},
           {"http://lorvex.localhost.example.test/", false},
           {"http://127.0.0.1:3000/register.html", false},
           {"about:blank", false},
           {"data:text/html,x", false},
           {"javascript:alert(1)", false},
           {"file:///etc/passwd", false},
       })
    EXPECT_EQ(top_frame_may_show(url, own), shown) << url;
  // An empty own origin lets nothing be shown.
  EXPECT_FALSE(top_frame_may_show("about:blank", ""));
}

class LinkPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the process id so concurrent test processes do not share it;
    // remove_all first clears a leftover from an earlier run.
    root = fs::temp_directory_path() / ("lorvex-links-" + std::to_string(::getpid()));
    fs::remove_all(root);
    downloads = root / "Downloads";
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / received) << "x";
    std::ofstream(downloads / "sub" / "deep.bin") << "x";
    std::ofstream(root / "outside.txt") << "x";
    // Not every system lets a test make links (wine does not).
    std::error_code error;
    // The error_code overload keeps a refused link from throwing; has_link records whether the
    // link case can be tested.
    fs::create_symlink(root / "outside.txt", downloads / "link.txt", error);
    has_link = !error;
  }
  void TearDown() override { fs::remove_all(root); }
  // Returns only the argument handed to the opener, or nullopt when external_open_for refuses the
  // address.
  std::optional<std::string> target(const std::string& url) {
    auto open = external_open_for(url, downloads);
    return open ? std::optional(open->argument) : std::nullopt;
  }
  // "file:///C:/..." on Windows, "file:///home/..." elsewhere.
  static std::string url_of(const fs::path& path) {
    std::string slashed;
    for (char c : path_to_utf8(path)) slashed += c == '\\' ? '/' : c;
    return "file://" + std::string(slashed.front() == '/' ? "" : "/") + slashed;
  }
  // Expected paths are compared in canonical form, the form the opener receives.
  static std::string text_of(const fs::path& path) { return path_to_utf8(fs::canonical(path)); }
  fs::path root, downloads;
  // A non-ASCII file name, to exercise UTF-8 in paths and percent-decoding.
  const fs::path received = path_from_utf8("받은 파일.txt");
  bool has_link = false;
};

TEST_F(LinkPolicy, WebPagesAndReceivedFilesOpenNothingElseDoes) {
  EXPECT_EQ(target("http://127.0.0.1:3000/register.html"), "http://127.0.0.1:3000/register.html");
  EXPECT_EQ(target("https://example.test/login.html"), "https://example.test/login.html");
  // The opener gets one plain address, whatever the page wrote into it.
  EXPECT_EQ(target("HTTPS://example.test/a b\"<'>한"), "https://example.test/a%20b%22%3C'%3E%ED%95%9C");
  EXPECT_EQ(target(url_of(downloads / received)), text_of(downloads / received));
  // The same file named through the percent-encoded UTF-8 of its name must resolve to the same
  // canonical path.
  EXPECT_EQ(target(url_of(downloads) + "/%EB%B0%9B%EC%9D%80%20%ED%8C%8C%EC%9D%BC.txt"), text_of(downloads / received));
  EXPECT_EQ(target(url_of(downloads / "sub" / "deep.bin")), text_of(downloads / "sub" / "deep.bin"));
  // A received file is told from a web address, by its exact path, for the opener that treats it apart.
  EXPECT_EQ(external_open_for(url_of(downloads / received), downloads)->received_file, fs::canonical(downloads / received));
  EXPECT_EQ(external_open_for("https://example.test/x.exe", downloads)->received_file, std::nullopt);
  std::vector<std::string> refused = {
      url_of(downloads / "missing.txt"),      // no such file
      url_of(downloads / "sub"),              // a folder
      url_of(downloads) + "/../outside.txt",  // outside Downloads
      std::string("file:///etc/hostname"),
      "file://otherhost" + url_of(downloads / received).substr(7),
      std::string("javascript:alert(1)"),
      std::string("lorvex://localhost/index.html"),
      std::string("http:///nohost"),
      std::string("data:text/html,x"),
  };
  if (has_link) refused.push_back(url_of(downloads / "link.txt"));  // a link leading outside
  for (const std::string& url : refused) EXPECT_EQ(target(url), std::nullopt) << url;
  // With no Downloads folder known, even a file that exists inside it is refused.
  EXPECT_EQ(external_open_for(url_of(downloads / received), std::nullopt), std::nullopt)
      << "no Downloads folder, no file opens";
}

}  // namespace
}  // namespace lorvex
