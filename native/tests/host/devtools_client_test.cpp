// The DevTools pipe's framing and the client's pairing of answers with their
// commands, with the engine's side played by the test.
#include "host/linux/devtools_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/linux/engine_log.h"

namespace lorvex::host {
namespace {

using nlohmann::json;

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;  // what each read of the pipe gave
  std::vector<std::string> messages;
  std::size_t left_over;
};

class MessageFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(MessageFraming, CutsTheStreamAtEachNulWhateverTheReads) {
  const FramingCase& c = GetParam();
  MessageFramer framer(1024);
  std::vector<std::string> out;
  for (const std::string& read : c.reads) ASSERT_TRUE(framer.feed(read, out));
  EXPECT_EQ(out, c.messages);
  EXPECT_EQ(framer.partial_size(), c.left_over);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Reads, MessageFraming,
    ::testing::Values(FramingCase{"OneWholeMessage", {"{\"id\":1}\0"s}, {"{\"id\":1}"}, 0},
                      FramingCase{"TwoInOneRead", {"{\"a\":1}\0{\"b\":2}\0"s}, {"{\"a\":1}", "{\"b\":2}"}, 0},
                      FramingCase{"OneSplitOverThreeReads", {"{\"a\"", ":", "1}\0"s}, {"{\"a\":1}"}, 0},
                      FramingCase{"TheNulAloneInTheNextRead", {"{}", "\0"s}, {"{}"}, 0},
                      FramingCase{"AnEndAndABeginningInOneRead", {"{\"a\"", ":1}\0{\"b\""s}, {"{\"a\":1}"}, 4},
                      FramingCase{"AnEmptyMessage", {"\0{}\0"s}, {"", "{}"}, 0},
                      FramingCase{"NothingComplete", {"{\"id\":"}, {}, 6}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(MessageFraming, AMessagePastTheBoundIsRefusedEvenWhenItComesInPieces) {
  MessageFramer framer(8);
  std::vector<std::string> out;
  EXPECT_TRUE(framer.feed("12345678\0"s, out));
  EXPECT_EQ(out, std::vector<std::string>{"12345678"});
  EXPECT_TRUE(framer.feed("1234", out));
  EXPECT_FALSE(framer.feed("56789", out));
}

TEST(MessageFraming, OutgoingTextIsJsonAndOneNulWithBrokenUtf8Mended) {
  EXPECT_EQ(frame_message(json{{"id", 1}}), "{\"id\":1}\0"s);
  const std::string framed = frame_message(json{{"s", std::string("a\xff")}});
  EXPECT_EQ(framed, "{\"s\":\"a\xEF\xBF\xBD\"}\0"s);
}

// The engine's side: what the client wrote, and what it was told.
struct Pipe {
  std::vector<json> written;
  std::vector<std::string> events;
  DevToolsClient client{[this](std::string bytes) {
                          ASSERT_EQ(bytes.back(), '\0');
                          bytes.pop_back();
                          written.push_back(json::parse(bytes));
                        },
                        [this](const std::string& method, const json& params, const std::string& session) {
                          events.push_back(method + "|" + params.dump() + "|" + session);
                        }};
};

TEST(DevToolsClient, CommandsCarryIdsAndSessionsAndEachAnswerFindsItsCommand) {
  Pipe pipe;
  std::vector<std::string> answers;
  const auto first = pipe.client.send("Browser.getVersion", json::object(), {}, [&](const DevToolsClient::Answer& a) {
    answers.push_back("first:" + a.result.dump());
  });
  const auto second = pipe.client.send("Page.navigate", {{"url", "x"}}, "S1", [&](const DevToolsClient::Answer& a) {
    answers.push_back("second:" + a.error.value_or("?"));
  });
  pipe.client.send("Target.closeTarget", {{"targetId", "T"}});  // no one waits for this answer
  ASSERT_EQ(pipe.written.size(), 3u);
  EXPECT_EQ(pipe.written[0], (json{{"id", first}, {"method", "Browser.getVersion"}, {"params", json::object()}}));
  EXPECT_EQ(pipe.written[1],
            (json{{"id", second}, {"method", "Page.navigate"}, {"params", {{"url", "x"}}}, {"sessionId", "S1"}}));
  EXPECT_NE(first, second);
  EXPECT_EQ(pipe.client.waiting(), 2u);

  // Answers in another order than the commands, an event between them.
  EXPECT_TRUE(pipe.client.receive(json{{"id", second}, {"error", {{"code", -32000}, {"message", "no"}}}}.dump()));
  EXPECT_TRUE(pipe.client.receive(R"({"method":"Page.loadEventFired","params":{"timestamp":1},"sessionId":"S1"})"));
  EXPECT_TRUE(pipe.client.receive(json{{"id", first}, {"result", {{"product", "C/1"}}}}.dump()));
  EXPECT_TRUE(pipe.client.receive(json{{"id", pipe.written[2]["id"]}, {"result", json::object()}}.dump()));
  EXPECT_EQ(answers, (std::vector<std::string>{"second:no", "first:{\"product\":\"C/1\"}"}));
  EXPECT_EQ(pipe.events, (std::vector<std::string>{"Page.loadEventFired|{\"timestamp\":1}|S1"}));
  EXPECT_EQ(pipe.client.waiting(), 0u);

  // An answer comes once: a repeat finds no one.
  EXPECT_TRUE(pipe.client.receive(json{{"id", first}, {"result", json::object()}}.dump()));
  EXPECT_EQ(answers.size(), 2u);
}

TEST(DevToolsClient, WhatIsNoDevToolsMessageRunsNothing) {
  Pipe pipe;
  int answered = 0;
  pipe.client.send("A.b", json::object(), {}, [&](const DevToolsClient::Answer&) { ++answered; });
  for (const char* text : {"", "{", "[]", "7", "\"id\"", R"({"id":-1})", R"({"id":"1"})", R"({"method":3})", "{}"})
    EXPECT_FALSE(pipe.client.receive(text)) << text;
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(pipe.events.empty());
  // An event without params or session still arrives, with empty ones.
  EXPECT_TRUE(pipe.client.receive(R"({"method":"Inspector.detached"})"));
  EXPECT_EQ(pipe.events, (std::vector<std::string>{"Inspector.detached|{}|"}));
  // An error that is no object still fails its command with some text.
  EXPECT_TRUE(pipe.client.receive(R"({"id":1,"error":"odd"})"));
  EXPECT_EQ(answered, 1);
}

struct EngineLineCase {
  const char* line;
  LogLevel level;
  const char* message;
};

class EngineLines : public ::testing::TestWithParam<EngineLineCase> {};

TEST_P(EngineLines, TakeTheLevelFromTheEnginesPrefix) {
  const EngineLine line = read_engine_line(GetParam().line);
  EXPECT_EQ(line.level, GetParam().level);
  EXPECT_EQ(line.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, EngineLines,
    ::testing::Values(
        EngineLineCase{"[1:2:1216/031601.505600:ERROR:dbus/bus.cc(405)] no bus\n", LogLevel::Error,
                       "[1:2:1216/031601.505600:ERROR:dbus/bus.cc(405)] no bus"},
        EngineLineCase{"[1:2:1216/031601.5:WARNING:x.cc(1)] w", LogLevel::Warn, "[1:2:1216/031601.5:WARNING:x.cc(1)] w"},
        EngineLineCase{"[1:2:1216/031601.5:INFO:x.cc(1)] i\r\n", LogLevel::Info, "[1:2:1216/031601.5:INFO:x.cc(1)] i"},
        EngineLineCase{"[1:2:1216/031601.5:VERBOSE1:x.cc(1)] v", LogLevel::Debug, "[1:2:1216/031601.5:VERBOSE1:x.cc(1)] v"},
        EngineLineCase{"[1:2:1216/031601.5:FATAL:x.cc(1)] f", LogLevel::Error, "[1:2:1216/031601.5:FATAL:x.cc(1)] f"},
        EngineLineCase{"DevTools listening on ws://127.0.0.1:9/", LogLevel::Warn, "DevTools listening on ws://127.0.0.1:9/"},
        EngineLineCase{"[bracket only", LogLevel::Warn, "[bracket only"},
        EngineLineCase{"[1:2] short prefix", LogLevel::Warn, "[1:2] short prefix"}));

TEST(EngineOutput, LinesAreCutAtLineEndsAndAtTheBound) {
  LineSplitter splitter(4);
  std::vector<std::string> lines;
  splitter.feed("ab\ncdefgh", lines);
  splitter.feed("i\n\nj", lines);
  splitter.finish(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cdef", "ghi", "", "j"}));
}

}  // namespace
}  // namespace lorvex::host
