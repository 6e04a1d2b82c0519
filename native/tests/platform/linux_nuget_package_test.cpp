// The Windows build's fetch of its pinned NuGet package without dotnet
// (cmake/nuget-package.cmake), run by `cmake -P` against a registry of files:
// which service index it takes, the flat container's address, the pinned hash
// that refuses anything else, and the unpacked package.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "lib/command_test_support.h"

namespace lorvex::testing {
namespace {

// The module under test, found three folders above this source file; SetUp fails every test if it
// is not there.
const fs::path kModule = fs::path(__FILE__).parent_path().parent_path().parent_path() / "cmake" / "nuget-package.cmake";

// Runs the command through the shell and returns all it writes to standard output, read in
// 4096-byte chunks until fread returns 0. If popen fails, the result is empty, and the exit status
// is never reported.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// Single quotes make a path with spaces one shell word in the commands built below.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class NugetPackageFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_root("lorvex-nuget");
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(fs::exists(kModule)) << kModule;
    // Only cmake on the path: no dotnet unless a test puts its stand-in there.
    fs::create_directories(root / "bin");
    fs::create_directories(root / "home");
    // The cmake found on the test's own PATH is linked into bin; substr drops the trailing
    // newline, since `command -v` ends its answer with one.
    const std::string cmake = output_of("command -v cmake");
    fs::create_symlink(cmake.substr(0, cmake.find('\n')), root / "bin" / "cmake");
    // The brackets around the found source let an empty result show as SOURCE=[], so the tests can
    // match an exact value, empty included.
    write_file(root / "source.cmake", "cmake_minimum_required(VERSION 3.25)\ninclude(" + kModule.string() +
                                          ")\nlorvex_nuget_source(found)\nmessage(\"SOURCE=[${found}]\")\n");
    // ID, VERSION, SHA512 and DESTINATION reach the script as -D defines that fetch() supplies.
    write_file(root / "fetch.cmake", "cmake_minimum_required(VERSION 3.25)\ninclude(" + kModule.string() +
                                         ")\nlorvex_fetch_nuget_package(${ID} ${VERSION} ${SHA512} ${DESTINATION})\n");
    // A package, its pinned hash, and a registry whose flat container holds it
    // under the lower-case id and version only.
    fs::create_directories(root / "content" / "build" / "native" / "include");
    write_file(root / "content" / "build" / "native" / "include" / "Demo.h", "#define DEMO 1\n");
    ASSERT_EQ(run_in(root / "content", "cmake -E tar cf ../demo.zip --format=zip build"), 0);
    // sha512sum prints the hash, a space, then the file name, so the text before the first space
    // is the hex digest; 512 bits make the 128 hex digits checked next.
    const std::string sum = output_of("cmake -E sha512sum " + quoted(root / "demo.zip"));
    pinned = sum.substr(0, sum.find(' '));
    ASSERT_EQ(pinned.size(), 128u);
    publish(root / "demo.zip");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  int run_in(const fs::path& folder, const std::string& command) {
    return std::system(("cd " + quoted(folder) + " && " + command + " >/dev/null 2>&1").c_str());
  }
  // Copies the package into the flat container under the lower-case id and version, overwriting
  // any earlier copy. A second call therefore swaps what the same address serves. The index is
  // rewritten to list a search service first and the flat container second, typed by
  // resource_type, so a test can pass another type to leave no usable container.
  void publish(const fs::path& package, const std::string& resource_type = "PackageBaseAddress/3.0.0") {
    const fs::path flat = root / "registry" / "flat" / "demo.package" / "1.2.3-beta";
    fs::create_directories(flat);
    fs::copy_file(package, flat / "demo.package.1.2.3-beta.nupkg", fs::copy_options::overwrite_existing);
    write_file(root / "registry" / "index.json",
               R"({"version": "3.0.0", "resources": [)"
               R"({"@id": "file://)" + (root / "registry" / "search").string() + R"(", "@type": "SearchQueryService"},)"
               R"({"@id": "file://)" + (root / "registry" / "flat").string() + R"(", "@type": ")" + resource_type + R"("}]})");
  }
  std::string index() const { return "file://" + (root / "registry" / "index.json").string(); }

  // Runs one of the scripts with HOME and PATH of the test's own; its output is in `out`.
  int run_script(const char* script, const std::string& defines = "", const std::string& environment = "") {
    const std::string command = "env -i HOME=" + quoted(root / "home") + " PATH=" + quoted(root / "bin") + " " +
                                environment + " cmake " + defines + " -P " + quoted(root / script) + " >" +
                                quoted(root / "out") + " 2>&1";
    const int status = std::system(command.c_str());
    // CMake wraps its messages: one space for each run of white space.
    out.clear();
    // Every space or newline joins a run that is kept as a single space, so "a\n  b" becomes "a
    // b". Tabs are left as they are. This lets find() match a message that cmake broke across
    // lines.
    for (const char c : read_file(root / "out")) {
      const bool space = c == ' ' || c == '\n';
      if (!space || out.empty() || out.back() != ' ') out += space ? ' ' : c;
    }
    return status;
  }
  // The id and version are passed in mixed case, while the registry holds only lower-case names,
  // so a success shows the module lower-cased both to build the address.
  int fetch(const std::string& sha512, const std::string& source) {
    return run_script("fetch.cmake", "-DID=Demo.Package -DVERSION=1.2.3-Beta -DSHA512=" + sha512 +
                                         " -DDESTINATION=" + quoted(root / "build" / "package") +
                                         " -DLORVEX_NUGET_SOURCE=" + source);
  }

  // root is the temporary folder that TearDown removes whole; pinned is demo.zip's hex SHA-512;
  // out holds the normalized output of the last run_script.
  fs::path root;
  std::string pinned;
  std::string out;
};

TEST_F(NugetPackageFetch, UnpacksThePinnedPackageFromTheFlatContainerTheIndexNames) {
  ASSERT_EQ(fetch(pinned, index()), 0) << out;
  EXPECT_EQ(read_file(root / "build" / "package" / "build" / "native" / "include" / "Demo.h"), "#define DEMO 1\n");
  // The output names the path inside the flat container, showing the address was built from the
  // index's PackageBaseAddress entry.
  EXPECT_NE(out.find("demo.package/1.2.3-beta/demo.package.1.2.3-beta.nupkg"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "build" / "demo.package.1.2.3-beta.nupkg")) << "the download is not kept";

  // Unpacked once: a later configure fetches nothing, even with the registry gone.
  fs::remove_all(root / "registry");
  // This passes with the registry deleted, so an existing unpack for the same pin is used without
  // any download.
  ASSERT_EQ(fetch(pinned, index()), 0) << out;
  EXPECT_TRUE(fs::exists(root / "build" / "package" / "build" / "native" / "include" / "Demo.h"));
}

TEST_F(NugetPackageFetch, RefusesAPackageWhoseHashIsNotThePinnedOne) {
  // Another package at the same address: refused, nothing unpacked.
  fs::create_directories(root / "other" / "build");
  write_file(root / "other" / "build" / "Evil.h", "#error\n");
  ASSERT_EQ(run_in(root / "other", "cmake -E tar cf ../other.zip --format=zip build"), 0);
  // The same address now serves other.zip, while the pin stays demo.zip's hash.
  publish(root / "other.zip");
  EXPECT_NE(fetch(pinned, index()), 0);
  EXPECT_NE(out.find("is not the pinned Demo.Package 1.2.3-Beta"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "build" / "package"));
  EXPECT_FALSE(fs::exists(root / "build" / "demo.package.1.2.3-beta.nupkg"));

  // A package unpacked from another pin is fetched again, and refused the same way.
  publish(root / "demo.zip");
  // The demo package is unpacked first; the fetch with a different pin must then download again
  // rather than reuse it. Evil.h's absence shows the refused content never replaces what is
  // already unpacked.
  ASSERT_EQ(fetch(pinned, index()), 0) << out;
  publish(root / "other.zip");
  std::string other_pin(128, '0');
  EXPECT_NE(fetch(other_pin, index()), 0);
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "build" / "package" / "build" / "Evil.h"));
}

TEST_F(NugetPackageFetch, SaysWhatIsMissingWhenTheIndexOrTheSourceFails) {
  // The index then lists a container of version 2.0.0 only, which the module does not accept.
  publish(root / "demo.zip", "PackageBaseAddress/2.0.0");
  EXPECT_NE(fetch(pinned, index()), 0);
  EXPECT_NE(out.find("names no PackageBaseAddress/3.0.0"), std::string::npos) << out;

  // An index path inside a folder that does not exist, so the index itself cannot be read.
  EXPECT_NE(fetch(pinned, "file://" + (root / "nowhere" / "index.json").string()), 0);
  EXPECT_NE(out.find("the NuGet service index could not be fetched"), std::string::npos) << out;

  // No source anywhere: the message says how to give one.
  EXPECT_NE(fetch(pinned, "''"), 0);
  EXPECT_NE(out.find("set LORVEX_NUGET_SOURCE"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "build" / "package"));
}

TEST_F(NugetPackageFetch, TakesTheSourceFromTheSettingTheEnvironmentOrTheNugetConfiguration) {
  // The user-level NuGet.Config under the HOME that run_script sets to root/home.
  const fs::path config = root / "home" / ".nuget" / "NuGet" / "NuGet.Config";
  fs::create_directories(config.parent_path());
  struct Case {
    const char* what;
    const char* config;  // nullptr: no configuration file
    const char* expected;
  };
  // In the second case, "before" is dropped by <clear/>, the commented-out entry is ignored, "off"
  // is disabled, and the v2 entry is skipped. "mirror" is taken even though its attributes come in
  // another order and its URL has no /v3/, and the later "last" is not, so the first usable source
  // wins.
  const Case cases[] = {
      {"the configuration's only source",
       R"(<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <add key="main" value="https://registry.invalid/v3/index.json" protocolVersion="3" />
  </packageSources>
</configuration>)",
       "https://registry.invalid/v3/index.json"},
      {"past a cleared, a disabled, a commented-out and a v2 source",
       R"(<configuration>
  <packageSources>
    <add key="before" value="https://before.invalid/v3/index.json" />
    <clear />
    <!-- <add key="old" value="https://comment.invalid/v3/index.json" /> -->
    <add key="off" value="https://off.invalid/v3/index.json" />
    <add key="legacy" value="https://legacy.invalid/api/v2/" />
    <add value="https://mirror.invalid/nuget/index.json" key="mirror" />
    <add key="last" value="https://last.invalid/v3/index.json" />
  </packageSources>
  <disabledPackageSources>
    <add key="off" value="true" />
  </disabledPackageSources>
</configuration>)",
       "https://mirror.invalid/nuget/index.json"},
      {"no v3 source", R"(<configuration><packageSources><add key="v2" value="https://v2.invalid/api/v2/" /></packageSources></configuration>)", ""},
      {"no configuration", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed on every pass, so the nullptr case really has no file, whatever an earlier case
    // wrote.
    fs::remove(config);
    if (c.config) write_file(config, c.config);
    ASSERT_EQ(run_script("source.cmake"), 0) << out;
    EXPECT_NE(out.find(std::string("SOURCE=[") + c.expected + "]"), std::string::npos) << out;
  }

  // The setting and the environment come before the configuration.
  ASSERT_EQ(run_script("source.cmake", "-DLORVEX_NUGET_SOURCE=https://set.invalid/index.json",
                       "LORVEX_NUGET_SOURCE=https://env.invalid/index.json"), 0);
  EXPECT_NE(out.find("SOURCE=[https://set.invalid/index.json]"), std::string::npos) << out;
  ASSERT_EQ(run_script("source.cmake", "", "LORVEX_NUGET_SOURCE=https://env.invalid/index.json"), 0);
  EXPECT_NE(out.find("SOURCE=[https://env.invalid/index.json]"), std::string::npos) << out;

  // Without a configuration, what dotnet reports where it is installed: its first enabled source.
  write_file(root / "bin" / "dotnet",
             "#!/bin/sh\n[ \"$1 $2 $3\" = \"nuget list source\" ] || exit 1\n"
             "echo 'D https://disabled.invalid/v3/index.json'\necho 'E https://enabled.invalid/v3/index.json'\n");
  // owner_all gives the owner execute permission, so the script can run from PATH.
  fs::permissions(root / "bin" / "dotnet", fs::perms::owner_all);
  fs::remove(config);
  ASSERT_EQ(run_script("source.cmake"), 0) << out;
  EXPECT_NE(out.find("SOURCE=[https://enabled.invalid/v3/index.json]"), std::string::npos) << out;
}

}  // namespace
}  // namespace lorvex::testing
