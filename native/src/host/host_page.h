#pragma once
// The web page of the window "main": it stays on the program's own origin
// (navigations elsewhere are refused and open nothing), hands new-window requests
// to the desktop's handler, and keeps the page's console output out of the log.
#include <QWebEnginePage>
#include <functional>

namespace lorvex::host {

class HostPage : public QWebEnginePage {
  Q_OBJECT
 public:
  using OpenLink = std::function<void(const QUrl&)>;
  HostPage(QWebEngineProfile* profile, QString own_origin, OpenLink open_link, QObject* parent = nullptr)
      : QWebEnginePage(profile, parent), own_origin_(std::move(own_origin)), open_link_(std::move(open_link)) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  QString own_origin_;
  OpenLink open_link_;
};

// Stands in for a new window just long enough to learn its address.
class NewWindowCatcher : public QWebEnginePage {
  Q_OBJECT
 public:
  NewWindowCatcher(QWebEngineProfile* profile, HostPage::OpenLink open_link, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

 private:
  HostPage::OpenLink open_link_;
  bool done_ = false;
};

}  // namespace lorvex::host
