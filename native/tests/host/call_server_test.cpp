// The page's call server on the loopback, with real WebSocket clients in this
// process: who gets a connection, and that the page's calls are answered in
// the order they were sent while others are turned away.
#include "host/linux/call_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QWebSocket>
#include <functional>
#include <memory>

#include "lib/call_frame.h"
#include "qt_test_loop.h"

namespace lorvex::host {
namespace {

// Clients built with this Origin pass the server's Origin check, and the refused-client test uses
// other values to show that nothing else does.
constexpr const char* kOrigin = "http://lorvex.localhost";
// The server's token, 64 bytes; authenticate() sends it as a text message, and the tests refuse a
// different byte or a copy cut to 63 bytes.
const QByteArray kToken = QByteArray(64, 'a');

using lorvex::testing::app;
using lorvex::testing::spin_until;

// One client of the server: what it was sent, and whether it is still connected.
struct Client {
  explicit Client(const QString& origin) : socket(origin) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& m) { texts.push_back(m); });
    QObject::connect(&socket, &QWebSocket::binaryMessageReceived,
                     [this](const QByteArray& m) { replies.push_back(decode_reply(m.toStdString()).value_or(Reply{})); });
    QObject::connect(&socket, &QWebSocket::connected, [this] { opened = true; });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
  }
  void open(quint16 port) {
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    // Waits for either outcome, so a connection the server refuses at once does not hang the test;
    // callers check opened themselves.
    spin_until([this] { return opened || closed; });
  }
  bool authenticate(const QByteArray& token = kToken) {
    socket.sendTextMessage(QString::fromLatin1(token));
    // True only when the first text message is "ready"; a close or spin_until giving up ends the
    // wait and yields false.
    return spin_until([this] { return !texts.empty() || closed; }) && !texts.empty() && texts.front() == "ready";
  }
  // Calls go as binary messages; text is used only for the token.
  void send(const std::string& frame) { socket.sendBinaryMessage(QByteArray(frame.data(), static_cast<qsizetype>(frame.size()))); }
  bool closes() { return spin_until([this] { return closed; }); }

  QWebSocket socket;
  std::vector<QString> texts;
  std::vector<Reply> replies;
  bool opened = false;
  bool closed = false;
};

class CallServerWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // The 400 ms handshake bound is what closes the "silence" intruder; max_message of 65536 bytes
    // lets a 32 KiB chunk through and turns away an 80 KiB one.
    CallServer::Settings settings{.origin = kOrigin, .token = kToken, .handshake_timeout_ms = 400, .max_message = 64 * 1024};
    // The handler records each decoded call's id in arrival order and answers with the call's name
    // as text, so a reply shows which call it belongs to.
    server = std::make_unique<CallServer>(std::move(settings), [this](std::string_view frame) {
      std::optional<std::uint32_t> id;
      auto call = decode_call(frame, id);
      // An undecodable frame gets an empty string and leaves no id in order.
      if (!call) return std::string();
      order.push_back(call->id);
      CommandResult echo;
      echo.kind = CommandResult::Kind::kText;
      echo.text = call->name;
      return encode_reply(call->id, echo);
    });
    ASSERT_TRUE(server->listen());
    port = server->port();
  }
  // The page's connection still answers a call.
  void page_still_answered(Client& page) {
    const std::size_t before = page.replies.size();
    // Id 999 is used by no other call, so its reply cannot be mistaken for an earlier one.
    page.send(CallFrameWriter(999, "load_secure_data").frame());
    ASSERT_TRUE(spin_until([&] { return page.replies.size() > before; }));
    EXPECT_EQ(page.replies.back().id, 999u);
    EXPECT_EQ(page.replies.back().payload, "load_secure_data");
  }

  std::unique_ptr<CallServer> server;
  quint16 port = 0;
  std::vector<std::uint32_t> order;
};

TEST_F(CallServerWorld, ThePageCallsInOrderAndGetsEveryReplyInOrder) {
  Client page(kOrigin);
  page.open(port);
  ASSERT_TRUE(page.opened);
  ASSERT_TRUE(page.authenticate());
  EXPECT_TRUE(server->has_page());
  // Many calls in flight at once, one with a 32 KiB chunk among them.
  const std::vector<std::uint8_t> chunk(32768, 7);
  for (std::uint32_t id = 1; id <= 50; ++id) {
    CallFrameWriter w(id, id == 25 ? "encrypt_file_chunk" : "save_secure_data");
    if (id == 25) w.bytes("chunk", chunk);
    page.send(w.frame());
  }
  ASSERT_TRUE(spin_until([&] { return page.replies.size() == 50; }));
  for (std::uint32_t id = 1; id <= 50; ++id) {
    // Checking both the reply ids and order shows the handler ran the calls in sending order and
    // the replies came back in that order too.
    EXPECT_EQ(page.replies[id - 1].id, id);
    EXPECT_EQ(order[id - 1], id);
  }
}

TEST_F(CallServerWorld, RefusedClientsGetNoAnswerAndThePageStillDoes) {
  Client page(kOrigin);
  page.open(port);
  ASSERT_TRUE(page.authenticate());

  struct Case {
    const char* what;
    QString origin;
    std::function<void(Client&)> act;
  };
  // The first case is a second client that holds the right token while the page is connected; the
  // other two fail the Origin check.
  const std::vector<Case> cases = {
      {"a second connection with the right token", kOrigin, [](Client& c) { c.authenticate(); }},
      {"a foreign Origin", "http://127.0.0.1:3000", [](Client&) {}},
      {"no Origin", "", [](Client&) {}},
  };
  for (const Case& c : cases) {
    Client other(c.origin);
    other.open(port);
    c.act(other);
    EXPECT_TRUE(other.closes()) << c.what;
    other.send(CallFrameWriter(1, "save_secure_data").frame());
    // Spins the loop for the given bound with no condition that can end it early, giving the
    // server time to answer before replies is checked.
    spin_until([] { return false; }, 50);
    EXPECT_TRUE(other.replies.empty()) << c.what;
    page_still_answered(page);
  }
  // The page in this test only sends id 999, so an id of 1 in order could only have come from a
  // refused client.
  EXPECT_EQ(std::count(order.begin(), order.end(), 1u), 0) << "no refused client's call ran";
}

TEST_F(CallServerWorld, OnlyTheTokenAsTheFirstMessageOpensTheWay) {
  struct Case {
    const char* what;
    std::function<void(Client&)> act;
  };
  // The "silence" case sends nothing and is closed by the handshake timeout; the 4096-byte frame
  // is far below max_message.
  const std::vector<Case> cases = {
      {"a wrong token", [](Client& c) { c.authenticate(QByteArray(64, 'b')); }},
      {"the token cut short", [](Client& c) { c.authenticate(kToken.left(63)); }},
      {"a call before the token", [](Client& c) { c.send(CallFrameWriter(1, "save_secure_data").frame()); }},
      {"an oversized first frame", [](Client& c) { c.send(std::string(4096, 'x')); }},
      {"silence", [](Client&) {}},
  };
  for (const Case& c : cases) {
    Client intruder(kOrigin);
    intruder.open(port);
    ASSERT_TRUE(intruder.opened) << c.what;
    c.act(intruder);
    EXPECT_TRUE(intruder.closes()) << c.what;
    EXPECT_TRUE(intruder.replies.empty()) << c.what;
    EXPECT_FALSE(server->has_page()) << c.what;
  }
  EXPECT_TRUE(order.empty());
  // The page, coming after all of them, is served.
  Client page(kOrigin);
  page.open(port);
  ASSERT_TRUE(page.authenticate());
  page_still_answered(page);
}

TEST_F(CallServerWorld, AnOversizedCallClosesItsConnectionAndTheNextPageConnects) {
  Client page(kOrigin);
  page.open(port);
  ASSERT_TRUE(page.authenticate());
  // 80 × 1024 = 81920 bytes of payload, more than the 65536-byte max_message.
  page.send(CallFrameWriter(1, "encrypt_file_chunk").bytes("chunk", std::vector<std::uint8_t>(80 * 1024)).frame());
  EXPECT_TRUE(page.closes());
  EXPECT_TRUE(order.empty());
  // The server drops the page asynchronously, so this waits rather than checking once.
  EXPECT_TRUE(spin_until([&] { return !server->has_page(); }));
  Client again(kOrigin);
  again.open(port);
  ASSERT_TRUE(again.authenticate());
  page_still_answered(again);
}

}  // namespace
}  // namespace lorvex::host
