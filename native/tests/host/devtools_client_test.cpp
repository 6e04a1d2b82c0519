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

// reads is what each pipe read returned, messages the whole messages expected from all of them,
// and left_over the framer's partial_size() afterwards.
struct FramingCase {
  const char* name;
  std::vector<std::string> reads;  // what each read of the pipe gave
  std::vector<std::string> messages;
  std::size_t left_over;
};

class MessageFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(MessageFraming, CutsTheStreamAtEachNulWhateverTheReads) {
  const FramingCase& c = GetParam();
  // A bound of 1024 is far above every case, so only the cutting at NUL is tested here.
  MessageFramer framer(1024);
  std::vector<std::string> out;
  for (const std::string& read : c.reads) ASSERT_TRUE(framer.feed(read, out));
  EXPECT_EQ(out, c.messages);
  EXPECT_EQ(framer.partial_size(), c.left_over);
}

using namespace std::string_literals;

// The s suffix makes each literal a std::string that keeps its NUL bytes; without it the text
// would end at the first NUL. In AnEndAndABeginningInOneRead the unfinished {"b" is 4 bytes, and
// in NothingComplete {"id": is 6, which left_over records; a leading NUL yields an empty message.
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
  // Exactly 8 bytes before the NUL are accepted, so the bound includes its own size.
  EXPECT_TRUE(framer.feed("12345678\0"s, out));
  EXPECT_EQ(out, std::vector<std::string>{"12345678"});
  EXPECT_TRUE(framer.feed("1234", out));
  // The 4 bytes already held plus these 5 make 9 without a NUL, past the bound of 8, so the framer
  // refuses even though neither piece alone is too long.
  EXPECT_FALSE(framer.feed("56789", out));
}

TEST(MessageFraming, OutgoingTextIsJsonAndOneNulWithBrokenUtf8Mended) {
  EXPECT_EQ(frame_message(json{{"id", 1}}), "{\"id\":1}\0"s);
  const std::string framed = frame_message(json{{"s", std::string("a\xff")}});
  // The invalid byte 0xff comes out as EF BF BD, U+FFFD, so the output stays valid UTF-8.
  EXPECT_EQ(framed, "{\"s\":\"a\xEF\xBF\xBD\"}\0"s);
}

// The engine's side: what the client wrote, and what it was told.
struct Pipe {
  std::vector<json> written;
  std::vector<std::string> events;
  // The writer checks that each frame ends in one NUL, strips it and parses the rest, so written
  // holds every command as JSON; events are flattened to method|params|session for comparison.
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
  // Sent without a callback, so it is written but not counted by waiting(): three are written, two
  // wait.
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
  // The answer to the command without a callback is accepted and runs nothing.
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
  // receive refuses text that is not JSON, not an object, or has an id that is negative or a
  // string, a method that is no string, or neither id nor method.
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

TEST(DevToolsClient, AnEventWhoseParamsAreNoObjectIsDropped) {
  Pipe pipe;
  // Unlike a missing params, which becomes {}, params that are present but an array, string, null
  // or number make receive refuse the event.
  for (const char* text : {R"({"method":"Page.frameNavigated","params":[]})", R"({"method":"A.b","params":"x"})",
                           R"({"method":"A.b","params":null})", R"({"method":"A.b","params":7,"sessionId":"S"})"})
    EXPECT_FALSE(pipe.client.receive(text)) << text;
  EXPECT_TRUE(pipe.events.empty());
}

TEST(DevToolsClient, AnAnswerWithoutAnObjectForItsResultFailsItsCommand) {
  Pipe pipe;
  std::vector<std::string> answers;
  auto note = [&](const DevToolsClient::Answer& a) {
    answers.push_back(a.error ? "error:" + *a.error : "result:" + a.result.dump());
  };
  // A fresh client gives these four commands the ids 1 to 4, which the answers below use.
  for (int i = 0; i < 4; ++i) pipe.client.send("A.b", json::object(), {}, note);
  EXPECT_TRUE(pipe.client.receive(R"({"id":1,"result":7})"));
  EXPECT_TRUE(pipe.client.receive(R"({"id":2,"result":null})"));
  // A missing result is no failure: the command gets {} as its result, while a result of 7 or null
  // fails it.
  EXPECT_TRUE(pipe.client.receive(R"({"id":3})"));
  EXPECT_TRUE(pipe.client.receive(R"({"id":4,"result":{"a":1}})"));
  EXPECT_EQ(answers, (std::vector<std::string>{"error:the answer's result is no object", "error:the answer's result is no object",
                                               "result:{}", "result:{\"a\":1}"}));
}

// line is the engine's output line, level and place what the prefix should give, and routine
// whether the line is one of the desktop's expected complaints.
struct EngineLineCase {
  const char* line;
  LogLevel level;
  const char* place;
  bool routine;
};

class EngineLines : public ::testing::TestWithParam<EngineLineCase> {};

TEST_P(EngineLines, TakeTheLevelFromTheEnginesPrefixAndKnowTheRoutineOnes) {
  const EngineLine line = read_engine_line(GetParam().line);
  std::string message(GetParam().line);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  EXPECT_EQ(line.level, GetParam().level);
  EXPECT_EQ(line.message, message);
  EXPECT_EQ(line.place, GetParam().place);
  EXPECT_EQ(line.routine, GetParam().routine);
}

// ERROR and FATAL map to Error, WARNING to Warn, INFO to Info and VERBOSE1 to Debug; the place may
// be file(line) or file:line. The routine dbus and mDNS lines drop to Debug and the STUN resolve
// failure to Info whatever the engine said. The DevTools listening line is Info, and any other
// line without a readable prefix, including an unknown level such as ERRORS, is Warn with no
// place.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, EngineLines,
    ::testing::Values(
        EngineLineCase{"[1:2:1216/031601.505600:ERROR:ui/gl/x.cc(405)] failed\n", LogLevel::Error, "ui/gl/x.cc(405)", false},
        EngineLineCase{"[1:2:1216/031601.5:WARNING:x.cc:1] w", LogLevel::Warn, "x.cc:1", false},
        EngineLineCase{"[1:2:1216/031601.5:INFO:x.cc(1)] i\r\n", LogLevel::Info, "x.cc(1)", false},
        EngineLineCase{"[1:2:1216/031601.5:VERBOSE1:x.cc(1)] v", LogLevel::Debug, "x.cc(1)", false},
        EngineLineCase{"[1:2:1216/031601.5:FATAL:x.cc(1)] f", LogLevel::Error, "x.cc(1)", false},
        // Fewer fields before the level, as other logging settings give.
        EngineLineCase{"[1216/031601.5:ERROR:x.cc(1)] e", LogLevel::Error, "x.cc(1)", false},
        EngineLineCase{"[ERROR:x.cc(1)] e", LogLevel::Error, "x.cc(1)", false},
        // The desktop's missing services, whatever level the engine gives them.
        EngineLineCase{"[1:2:1216/031601.5:ERROR:dbus/bus.cc:405] Failed to connect to the bus", LogLevel::Debug, "dbus/bus.cc:405", true},
        EngineLineCase{"[1:2:1216/031601.5:ERROR:dbus/object_proxy.cc(572)] Failed to call method", LogLevel::Debug, "dbus/object_proxy.cc(572)", true},
        EngineLineCase{"[1:2:1216/031601.5:ERROR:services/network/p2p/socket_manager.cc:146] Failed to resolve address for stun.l.google.com., errorcode: -105",
                       LogLevel::Info, "services/network/p2p/socket_manager.cc:146", true},
        EngineLineCase{"[1:2:1216/031601.5:ERROR:services/network/mdns_responder.cc:9] mDNS", LogLevel::Debug, "services/network/mdns_responder.cc:9", true},
        EngineLineCase{"DevTools listening on ws://127.0.0.1:9/", LogLevel::Info, "", false},
        EngineLineCase{"/usr/bin/chromium: 9: [: unexpected operator", LogLevel::Warn, "", false},
        EngineLineCase{"[bracket only", LogLevel::Warn, "", false},
        EngineLineCase{"[1:2] short prefix", LogLevel::Warn, "", false},
        EngineLineCase{"[1:2:ERRORS:x] no level", LogLevel::Warn, "", false}));

TEST(EngineLogFilter, KeepsEachRoutinePlaceOnceAndEverythingElse) {
  EngineLogFilter filter;
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    for (const char* line : {"[1:2:3:ERROR:dbus/bus.cc:405] no bus", "[1:2:3:ERROR:dbus/object_proxy.cc:572] no call",
                             "[1:2:3:ERROR:gpu/x.cc:1] a real fault", ""}) {
      // The empty line in each round is never admitted.
      if (auto record = filter.admit(line)) kept.push_back(std::string(level_name(record->level)) + " " + record->message);
    }
  }
  // Each routine place appears once, lowered to DEBUG with "(repeats left out)" added, while the
  // real fault is kept all three times.
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "DEBUG [1:2:3:ERROR:dbus/bus.cc:405] no bus (repeats left out)",
                      "DEBUG [1:2:3:ERROR:dbus/object_proxy.cc:572] no call (repeats left out)",
                      "ERROR [1:2:3:ERROR:gpu/x.cc:1] a real fault",
                      "ERROR [1:2:3:ERROR:gpu/x.cc:1] a real fault",
                      "ERROR [1:2:3:ERROR:gpu/x.cc:1] a real fault",
                  }));
  // 4 is two repeats of each of the two routine lines over three rounds; the empty lines are not
  // counted.
  EXPECT_EQ(filter.left_out(), 4u);
  EXPECT_FALSE(filter.over_budget());
}

TEST(EngineLogFilter, PastItsBudgetOneNoticeAndThenNothing) {
  // Each line costs its length and what the log line adds around it.
  const std::string line = "[1:2:3:ERROR:x.cc:1] " + std::string(100, 'e');
  // The line is 21 bytes of prefix plus 100, so 121, and each costs 121 + 48 = 169; the budget is
  // 3 × 169 = 507, exactly three lines.
  EngineLogFilter filter(3 * (line.size() + 48));
  std::vector<std::string> kept;
  for (int i = 0; i < 6; ++i) {
    if (auto record = filter.admit(line)) kept.push_back(std::string(level_name(record->level)) + " " + record->message.substr(0, 20));
  }
  // The fourth line is replaced by one WARN notice; the fifth and sixth give nothing.
  EXPECT_EQ(kept, (std::vector<std::string>{"ERROR " + line.substr(0, 20), "ERROR " + line.substr(0, 20),
                                            "ERROR " + line.substr(0, 20), "WARN the web engine's fur"}));
  // The fourth, fifth and sixth lines count as left out, the notice's place included.
  EXPECT_EQ(filter.left_out(), 3u);
  EXPECT_TRUE(filter.over_budget());
  // The notice keeps the engine's records of a run inside a quarter of the log file.
  EXPECT_EQ(kEngineLogBudget, kLogFileLimit / 4);
}

TEST(EngineOutput, LinesAreCutAtLineEndsAndAtTheBound) {
  LineSplitter splitter(4);
  std::vector<std::string> lines;
  splitter.feed("ab\ncdefgh", lines);
  splitter.feed("i\n\nj", lines);
  splitter.finish(lines);
  // With a bound of 4, "ab\ncdefgh" gives "ab" and "cdef" with "gh" held; the next feed finishes
  // "ghi", keeps the empty line, holds "j", and finish() emits it.
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cdef", "ghi", "", "j"}));
}

}  // namespace
}  // namespace lorvex::host
