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

// Builds one record in the "name:count:body;" form that expand_byte_members reads, where count is
// the number of bytes and body is pack_bytes' text; for example, name "key" and bytes {0,255} give
// "key:2:", then the two packed characters, then ";".
std::u16string packed_record(const char16_t* name, const std::vector<std::uint8_t>& bytes) {
  return name + (u":" + std::u16string(QString::number(bytes.size()).toStdU16String())) + u":" + pack_bytes(bytes) + u";";
}

// bridge_reply wraps a result whose text is already JSON. A success keeps that text raw after
// "value". An error text is escaped as a JSON string, and bytes that are not UTF-8 become U+FFFD,
// which is the EF BF BD in the last error case.
TEST(BridgeReply, ResultsAndErrorTextsCrossAsJson) {
  auto reply = [](const Result<std::string>& result) { return bridge_reply(result).toStdString(); };
  EXPECT_EQ(reply(std::string("null")), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply(std::string(R"("a\"b")")), R"({"ok":true,"value":"a\"b"})");
  EXPECT_EQ(reply(std::string(R"("한글")")), R"({"ok":true,"value":"한글"})");
  EXPECT_EQ(reply(fail("File not found")), R"({"ok":false,"error":"File not found"})");
  EXPECT_EQ(reply(fail("q\"\\\n")), R"({"ok":false,"error":"q\"\\\n"})");
  EXPECT_EQ(reply(fail("bad \xff byte")), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}");

  // A value that is a JSON array of integers from 0 to 255 is sent as packed bytes with its count
  // in "n", not as a value. The empty array takes the same form, with n 0 and an empty string.
  const std::vector<std::uint8_t> two{0, 255};
  EXPECT_EQ(bridge_reply(std::string("[0,255]")),
            QStringLiteral("{\"ok\":true,\"n\":2,\"bytes\":\"") + QString::fromStdU16String(pack_bytes(two)) + "\"}");
  EXPECT_EQ(reply(std::string("[]")), R"({"ok":true,"n":0,"bytes":""})");
  // Text that only looks like an array is a value.
  EXPECT_EQ(reply(std::string("[1,256]")), R"({"ok":true,"value":[1,256]})");
  // An array of strings is likewise passed through as a value.
  EXPECT_EQ(reply(std::string(R"(["a"])")), R"({"ok":true,"value":["a"]})");
}

TEST(BridgeBytes, PackingRoundTripsInSafeCharacters) {
  // Sizes on either side of the 15-bit boundary and two large ones check the length rule. Each
  // character carries 15 bits, so n bytes need ceil(8n/15) characters: 2 bytes (16 bits) need 2
  // characters, and 15 bytes (120 bits) need exactly 8.
  for (std::size_t n : {0, 1, 2, 3, 14, 15, 16, 32, 32768, 32796}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::u16string packed = pack_bytes(bytes);
    EXPECT_EQ(packed.size(), (n * 8 + 14) / 15) << n;
    // Every character is 0x0800 plus a 15-bit value, so none falls below U+0800 or above U+87FF.
    for (char16_t c : packed) ASSERT_TRUE(c >= 0x0800 && c <= 0x87ff) << n;
    EXPECT_EQ(unpack_bytes(packed, n), bytes) << n;
  }
  // 0xff 0xff: 15 one bits, then one one bit and 14 spare zero bits.
  EXPECT_EQ(pack_bytes(std::vector<std::uint8_t>{0xff, 0xff}), (std::u16string{0x87ff, 0x0800 + 0x4000}));
  // unpack_bytes takes the byte count it expects and rejects the text outright; each case below
  // breaks exactly one rule of the packing.
  const std::u16string good = pack_bytes(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(unpack_bytes(good, 4));                         // count and length disagree
  EXPECT_FALSE(unpack_bytes(std::u16string{0x07ff, 0x0800}, 3)); // below the range
  EXPECT_FALSE(unpack_bytes(std::u16string{0x8800, 0x0800}, 3)); // above it
  EXPECT_FALSE(unpack_bytes(std::u16string{0x0800, 0x0801}, 2)); // spare bits set
}

// The members named by the records come first, in record order, followed by the object's own
// members. An empty record text returns the JSON unchanged, even when it is not an object.
TEST(BridgeBytes, PackedMembersBecomeJsonArraysAgain) {
  const std::vector<std::uint8_t> key{0, 255};
  EXPECT_EQ(expand_byte_members(R"({"chunkIndex":7})", packed_record(u"key", key) + packed_record(u"chunk", {})),
            R"({"key":[0,255],"chunk":[],"chunkIndex":7})");
  EXPECT_EQ(expand_byte_members("{}", packed_record(u"encryptedChunk", {1, 2, 3})), R"({"encryptedChunk":[1,2,3]})");
  EXPECT_EQ(expand_byte_members(R"({"a":1})", u""), R"({"a":1})");
  EXPECT_EQ(expand_byte_members("[1,2]", u""), "[1,2]");

  // Every malformed record text below makes the whole expansion fail; it is never skipped in part.
  const std::u16string body = pack_bytes(key);
  for (const std::u16string& bad : std::vector<std::u16string>{
           u"key:2:" + body,                      // no closing ";"
           u"key:5:" + body + u";",               // count does not fit the text
           u":2:" + body + u";",                  // no name
           u"1key:2:" + body + u";",              // name starts with a digit
           u"k\"y:2:" + body + u";",              // name would need escaping
           u"key::" + body + u";",                // no count
           u"key:2:" + body + u";x",              // trailing text
           std::u16string(u"key:2:AB;"),          // characters outside the range
           u"key:99999999999:" + body + u";",     // absurd count
       })
    EXPECT_FALSE(expand_byte_members("{}", bad)) << QString::fromStdU16String(bad).toStdString();
  // Records can only be added to an object, so a JSON null with one record fails.
  EXPECT_FALSE(expand_byte_members("null", packed_record(u"key", key)));
}

TEST(PageOrigin, SchemeHostAndPortOnly) {
  EXPECT_EQ(origin_of(QUrl("lorvex://localhost/index.html")), "lorvex://localhost");
  EXPECT_EQ(origin_of(QUrl("lorvex://localhost/js/app.js?x#y")), "lorvex://localhost");
  EXPECT_EQ(origin_of(QUrl("http://127.0.0.1:3000/register.html")), "http://127.0.0.1:3000");
  EXPECT_EQ(origin_of(QUrl("about:blank")), "");
  EXPECT_EQ(origin_of(QUrl("file:///etc/passwd")), "");
}

// The fixture builds a fresh folder holding Downloads with a non-ASCII file name containing a
// space, a nested file, a file beside Downloads, and a symbolic link inside Downloads that points
// to that outside file.
class LinkPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and remove_all clears whatever an earlier
    // interrupted run left behind.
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
  // Returns only the argument external_open_for would hand to the desktop, or nullopt when it
  // refuses the link.
  std::optional<std::string> target(const std::string& url) {
    auto open = external_open_for(url, downloads);
    return open ? std::optional(open->argument) : std::nullopt;
  }
  fs::path root, downloads;
};

// http and https pages open exactly as given. A file URL opens only for a regular file inside
// Downloads, with percent escapes decoded, so the escaped form gives the same path as the plain
// one.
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
  // With no Downloads folder supplied, even a file that exists there is refused.
  EXPECT_EQ(external_open_for("file://" + d + "/받은 파일.txt", std::nullopt), std::nullopt)
      << "no Downloads folder, no file opens";
}

}  // namespace
}  // namespace lorvex::host
