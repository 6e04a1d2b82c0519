#include "host/linux/call_server.h"

#include <openssl/crypto.h>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketCorsAuthenticator>

namespace lorvex::host {

namespace {

bool same_secret(const QByteArray& a, const QByteArray& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace

CallServer::CallServer(Settings settings, Answer answer, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), answer_(std::move(answer)),
      web_(QStringLiteral("lorvex"), QWebSocketServer::NonSecureMode) {
  web_.setHandshakeTimeout(settings_.handshake_timeout_ms);
  // The Origin is checked in the handshake: a page of another origin gets no connection at all.
  connect(&web_, &QWebSocketServer::originAuthenticationRequired, this,
          [this](QWebSocketCorsAuthenticator* check) { check->setAllowed(check->origin() == settings_.origin); });
  connect(&web_, &QWebSocketServer::newConnection, this, &CallServer::accept_web_socket);
  connect(&tcp_, &QTcpServer::newConnection, this, &CallServer::accept_tcp);
}

CallServer::~CallServer() = default;

bool CallServer::listen() { return tcp_.listen(QHostAddress::LocalHost, 0); }

// Our own listener, so each socket gets TCP_NODELAY before the WebSocket layer
// has it: a call and its reply are small writes that must not wait for ACKs.
void CallServer::accept_tcp() {
  while (QTcpSocket* socket = tcp_.nextPendingConnection()) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    web_.handleConnection(socket);
  }
}

void CallServer::accept_web_socket() {
  while (QWebSocket* socket = web_.nextPendingConnection()) {
    socket->setParent(this);
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
      if (page_ == socket) page_ = nullptr;
      socket->deleteLater();
    });
    if (page_ != nullptr) {
      drop(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("another connection is open"));
      continue;
    }
    socket->setMaxAllowedIncomingFrameSize(kMaxUnauthenticatedMessage);
    socket->setMaxAllowedIncomingMessageSize(kMaxUnauthenticatedMessage);
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& message) {
      if (socket == page_) drop(socket, QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("calls are binary"));
      else first_message(socket, message.toUtf8());
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& message) {
      if (socket == page_) call(socket, message);
      else first_message(socket, message);
    });
    // A client that stays silent does not hold a connection.
    QTimer::singleShot(settings_.handshake_timeout_ms, socket, [this, socket] {
      if (socket != page_) drop(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("no token"));
    });
  }
}

void CallServer::first_message(QWebSocket* socket, const QByteArray& message) {
  if (socket->property("lorvexRefused").toBool()) return;
  if (page_ != nullptr || !same_secret(message, settings_.token)) {
    drop(socket, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("refused"));
    return;
  }
  page_ = socket;
  socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(settings_.max_message));
  socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(settings_.max_message));
  socket->sendTextMessage(QStringLiteral("ready"));
}

void CallServer::call(QWebSocket* socket, const QByteArray& frame) {
  const std::string reply = answer_(std::string_view(frame.constData(), static_cast<std::size_t>(frame.size())));
  if (reply.empty()) return;
  // The socket copies the frame into its own buffer before this returns, so the
  // reply is lent to it rather than copied once more.
  socket->sendBinaryMessage(QByteArray::fromRawData(reply.data(), static_cast<qsizetype>(reply.size())));
  // Out now, not at the event loop's next turn: the page is waiting for it.
  socket->flush();
}

void CallServer::drop(QWebSocket* socket, QWebSocketProtocol::CloseCode code, const QString& why) {
  socket->setProperty("lorvexRefused", true);
  if (page_ == socket) page_ = nullptr;
  socket->close(code, why);
  // A client that does not answer the close is cut off.
  QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
}

}  // namespace lorvex::host
