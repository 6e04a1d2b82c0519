// The shell's pure rules: the reply envelope of the bridge, page origins, and
// which links go to the desktop's handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QUrl>
#include <filesystem>
#include <fstream>

#include "host/bridge.h"
#include "host/link_policy.h"

namespace lorvex::host {
namespace {

namespace fs = std::filesystem;

TEST(BridgeReply, ResultsAndErrorTextsCrossAsJson) {
  EXPECT_EQ(bridge_reply(std::string("null")), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply(std::string("[0,255]")), R"({"ok":true,"bytes":"AP8="})");
  EXPECT_EQ(bridge_reply(std::string("[]")), R"({"ok":true,"bytes":""})");
  EXPECT_EQ(bridge_reply(std::string(R"("a\"b")")), R"({"ok":true,"value":"a\"b"})");
  EXPECT_EQ(bridge_reply(fail("File not found")), R"({"ok":false,"error":"File not found"})");
  EXPECT_EQ(bridge_reply(fail("q\"\\\n")), R"({"ok":false,"error":"q\"\\\n"})");
  EXPECT_EQ(bridge_reply(fail("bad \xff byte")), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(BridgeBytes, Base64RoundTripsAndByteMembersBecomeJsonArraysAgain) {
  for (std::size_t n : {0, 1, 2, 3, 4, 32, 32768}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base64_encode({0xfb, 0xff}), "+/8=");
  for (const char* bad : {"A", "AB=", "A===", "AP8*", "AP=8"}) EXPECT_FALSE(base64_decode(bad)) << bad;

  EXPECT_EQ(expand_byte_members(R"({"chunkIndex":7})", R"({"key":"AP8=","chunk":""})"),
            R"({"chunk":[],"key":[0,255],"chunkIndex":7})");
  EXPECT_EQ(expand_byte_members("{}", R"({"key":"AQI="})"), R"({"key":[1,2]})");
  EXPECT_EQ(expand_byte_members(R"({"a":1})", ""), R"({"a":1})");
  EXPECT_EQ(expand_byte_members("[1,2]", ""), "[1,2]");
  for (const char* bad : {R"({"key":5})", R"({"key":"A"})", "[]", "not json"})
    EXPECT_FALSE(expand_byte_members("{}", bad)) << bad;
  EXPECT_FALSE(expand_byte_members("null", R"({"key":"AQI="})"));
}

TEST(PageOrigin, SchemeHostAndPortOnly) {
  EXPECT_EQ(origin_of(QUrl("lorvex://localhost/index.html")), "lorvex://localhost");
  EXPECT_EQ(origin_of(QUrl("lorvex://localhost/js/app.js?x#y")), "lorvex://localhost");
  EXPECT_EQ(origin_of(QUrl("http://127.0.0.1:3000/register.html")), "http://127.0.0.1:3000");
  EXPECT_EQ(origin_of(QUrl("about:blank")), "");
  EXPECT_EQ(origin_of(QUrl("file:///etc/passwd")), "");
}

class LinkPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("lorvex-links-" + std::to_string(::getpid()));
    fs::remove_all(root);
    downloads = root / "Downloads";
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / "받은 파일.txt") << "x";
    std::ofstream(downloads / "sub" / "deep.bin") << "x";
    std::ofstream(root / "outside.txt") << "x";
    fs::create_symlink(root / "outside.txt", downloads / "link.txt");
  }
  void TearDown() override { fs::remove_all(root); }
  std::optional<std::string> target(const std::string& url) {
    auto open = external_open_for(url, downloads);
    return open ? std::optional(open->argument) : std::nullopt;
  }
  fs::path root, downloads;
};

TEST_F(LinkPolicy, WebPagesAndReceivedFilesOpenNothingElseDoes) {
  const std::string d = downloads.string();
  EXPECT_EQ(target("http://127.0.0.1:3000/register.html"), "http://127.0.0.1:3000/register.html");
  EXPECT_EQ(target("https://example.test/login.html"), "https://example.test/login.html");
  EXPECT_EQ(target("file://" + d + "/받은 파일.txt"), d + "/받은 파일.txt");
  EXPECT_EQ(target("file://" + d + "/%EB%B0%9B%EC%9D%80%20%ED%8C%8C%EC%9D%BC.txt"), d + "/받은 파일.txt");
  EXPECT_EQ(target("file://" + d + "/sub/deep.bin"), d + "/sub/deep.bin");
  for (const std::string& refused : {
           "file://" + d + "/missing.txt",          // no such file
           "file://" + d + "/sub",                  // a folder
           "file://" + d + "/../outside.txt",       // outside Downloads
           "file://" + d + "/link.txt",             // a link leading outside
           std::string("file:///etc/hostname"),
           "file://otherhost" + d + "/받은 파일.txt",
           std::string("javascript:alert(1)"),
           std::string("lorvex://localhost/index.html"),
           std::string("http:///nohost"),
           std::string("data:text/html,x"),
       })
    EXPECT_EQ(target(refused), std::nullopt) << refused;
  EXPECT_EQ(external_open_for("file://" + d + "/받은 파일.txt", std::nullopt), std::nullopt)
      << "no Downloads folder, no file opens";
}

}  // namespace
}  // namespace lorvex::host
