// The Windows build's fetch of Brotli's Debian source package
// (cmake/fetch-brotli-source.sh), run against stand-ins for apt-get, dpkg-query
// and dpkg-source: what its private source list names, and that the version
// installed is found whichever suite of the release it came from.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/command_test_support.h"

namespace lorvex::testing {
namespace {

const fs::path kScript = fs::path(__FILE__).parent_path().parent_path().parent_path() / "cmake" / "fetch-brotli-source.sh";

// The machine's own apt sources as `apt-get indextargets` lists them, for the
// release this machine runs; `source` succeeds only when the private source list
// names the suite that holds the version asked for.
constexpr const char* kFakeAptGet = R"(#!/bin/bash
. /etc/os-release
r=$VERSION_CODENAME
case "$1" in
  indextargets)
    echo "http://mirror.invalid/debian/ $r main deb"
    echo "http://mirror.invalid/debian/ $r-updates main deb"
    echo "http://mirror.invalid/debian/ $r contrib deb"
    echo "http://security.invalid/debian-security/ $r-security main deb"
    echo "http://mirror.invalid/debian/ $r main deb-src"
    echo "http://other.invalid/debian/ other-release main deb"
    ;;
  -qq)
    list=$(dirname "$APT_CONFIG")/sources.list
    case "$2" in
      update) exit 0 ;;
      source)
        grep -q " $FAKE_SUITE main\$" "$list" || { echo "E: Can not find version '${4#*=}' of package 'brotli'" >&2; exit 100; }
        touch "brotli_${4#*=}.dsc" ;;
    esac ;;
esac
)";
constexpr const char* kFakeDpkgQuery = "#!/bin/bash\necho \"$FAKE_VERSION\"\n";
constexpr const char* kFakeDpkgSource = "#!/bin/bash\nmkdir -p \"$4/c/dec\" && touch \"$4/c/dec/decode.c\"\n";

std::string os_release_codename() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VERSION_CODENAME=", 0) == 0) return line.substr(17);
  }
  return {};
}

class BrotliSourceFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_root("lorvex-brotli");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root / "bin");
    for (const auto& [name, text] : {std::pair{"apt-get", kFakeAptGet}, std::pair{"dpkg-query", kFakeDpkgQuery},
                                     std::pair{"dpkg-source", kFakeDpkgSource}}) {
      write_file(root / "bin" / name, text);
      fs::permissions(root / "bin" / name, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  int run(const std::string& suite) {
    const std::string command = "PATH='" + (root / "bin").string() + "':/usr/bin:/bin FAKE_SUITE='" + suite +
                                "' FAKE_VERSION=1.0.9-2 bash '" + kScript.string() + "' '" + (root / "out").string() +
                                "' >/dev/null 2>'" + (root / "stderr").string() + "'";
    return std::system(command.c_str());
  }
  fs::path root;
};

TEST_F(BrotliSourceFetch, NamesEverySuiteOfTheReleaseThatTheSystemInstallsFrom) {
  const std::string release = os_release_codename();
  ASSERT_FALSE(release.empty());
  ASSERT_TRUE(fs::exists(kScript)) << kScript;
  const std::string keyring = "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]";
  const std::string expected = "deb-src " + keyring + " http://mirror.invalid/debian/ " + release + " main\n" +
                               "deb-src " + keyring + " http://mirror.invalid/debian/ " + release + "-updates main\n" +
                               "deb-src " + keyring + " http://security.invalid/debian-security/ " + release +
                               "-security main\n";
  // The version libbrotli-dev has may be that of the release, of its updates or of
  // its security suite.
  for (const std::string& suite : {release, release + "-updates", release + "-security"}) {
    SCOPED_TRACE(suite);
    fs::remove_all(root / "out");
    ASSERT_EQ(run(suite), 0) << read_file(root / "stderr");
    EXPECT_TRUE(fs::exists(root / "out" / "source" / "c" / "dec" / "decode.c"));
    EXPECT_EQ(read_file(root / "out" / "apt" / "sources.list"), expected);
  }
}

}  // namespace
}  // namespace lorvex::testing
