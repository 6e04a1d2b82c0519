#pragma once
// The page's one channel to the host: a WebSocket server on 127.0.0.1 at a port
// the system picks. A connection counts only when its handshake carries the
// program's own Origin and its first message is this run's token; one such
// connection at a time. Each binary message after that is one call frame,
// answered in arrival order on the main thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QWebSocketProtocol>
#include <QWebSocketServer>
#include <functional>
#include <string>
#include <string_view>

class QWebSocket;

namespace lorvex::host {

class CallServer : public QObject {
  Q_OBJECT
 public:
  struct Settings {
    QString origin;                // the handshake's Origin must be exactly this
    QByteArray token;              // the first message must be exactly this
    int handshake_timeout_ms = 5000;  // from the connection to its token
    qint64 max_message = qint64{256} * 1024 * 1024;  // per message once the token is in
  };
  // One call frame in, its reply frame out; an empty reply sends nothing.
  using Answer = std::function<std::string(std::string_view frame)>;

  CallServer(Settings settings, Answer answer, QObject* parent = nullptr);
  ~CallServer() override;

  bool listen();
  quint16 port() const { return tcp_.serverPort(); }
  bool has_page() const { return page_ != nullptr; }

  // What a connection may send before its token is in.
  static constexpr qint64 kMaxUnauthenticatedMessage = 256;

 private:
  void accept_tcp();
  void accept_web_socket();
  void first_message(QWebSocket* socket, const QByteArray& message);
  void call(QWebSocket* socket, const QByteArray& frame);
  void drop(QWebSocket* socket, QWebSocketProtocol::CloseCode code, const QString& why);

  Settings settings_;
  Answer answer_;
  QTcpServer tcp_;
  QWebSocketServer web_;
  QWebSocket* page_ = nullptr;  // the authenticated connection
};

}  // namespace lorvex::host
