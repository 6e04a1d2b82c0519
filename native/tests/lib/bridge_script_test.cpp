// The page-side script's POST carrier, run by node in a stand-in page
// (bridge_script_post.js beside this file) on the build machine.
#include "lib/bridge_script.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace lorvex {
namespace {

// A 64-character hex token that is put into the generated script and also handed to the node
// harness as its third argument, so the script and the harness see the same value.
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Settings that select the POST carrier with its call path and header name; the port is 0, and the
// first test checks that no socket address appears in the script. The frame limit is 1 << 20 =
// 1048576 bytes.
BridgeScriptSettings post_settings() {
  return BridgeScriptSettings{.origin = "http://lorvex.localhost",
                              .global_name = "__HOST__",
                              .token = kToken,
                              .port = 0,
                              .max_frame = 1 << 20,
                              .carrier = BridgeCarrier::kPost,
                              .call_path = "/.host/call",
                              .token_header = "Lorvex-Call-Token"};
}

TEST(BridgeScript, ThePostCarrierNamesItsPathAndHeaderAndNoSocket) {
  const std::string script = bridge_script(post_settings());
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
  EXPECT_NE(script.find("'/.host/call'"), std::string::npos);
  EXPECT_NE(script.find("'Lorvex-Call-Token'"), std::string::npos);
  EXPECT_EQ(script.find("WebSocket"), std::string::npos);
  EXPECT_EQ(script.find("127.0.0.1"), std::string::npos);
  const std::string socket = bridge_script(BridgeScriptSettings{.origin = "http://lorvex.localhost",
                                                                .global_name = "__HOST__",
                                                                .token = kToken,
                                                                .port = 4242,
                                                                .max_frame = 1 << 20});
  EXPECT_NE(socket.find("ws://127.0.0.1:4242/"), std::string::npos);
  EXPECT_EQ(socket.find("fetch("), std::string::npos);
}

#ifndef _WIN32
TEST(BridgeScript, ThePostCarrierSendsOneCallAtATimeInOrderOnlyFromTheOwnTopFrame) {
  // The process id in the directory name keeps runs in separate processes from sharing one script
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("lorvex-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "script.js";
  // The temporary stream is flushed and closed at the end of this statement, before node reads the
  // file.
  std::ofstream(script) << bridge_script(post_settings());
  const std::string harness = std::filesystem::path(__FILE__).parent_path() / "bridge_script_post.js";
  // Both paths are single-quoted for the shell. 2>&1 folds node's error output into the captured
  // text, so a failing run prints its reason in the assertion message.
  const std::string command = "node '" + harness + "' '" + script.string() + "' " + kToken + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
  const int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << output;
  // A pass needs both a zero exit status and the harness's closing line in its output.
  EXPECT_NE(output.find("all cases hold"), std::string::npos) << output;
}
#endif

}  // namespace
}  // namespace lorvex
