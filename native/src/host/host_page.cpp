#include "host/host_page.h"

#include <QTimer>

#include "lib/link_rules.h"

namespace lorvex::host {

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!isMainFrame) return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
  // The window only ever shows the program's own pages. Leaving them opens
  // nothing either: a script can send the window anywhere without a click, and
  // the engine reports that as a clicked link. The page's outside links open new
  // windows, and its received files go through the bridge.
  return top_frame_may_show(url.toString(QUrl::FullyEncoded).toStdString(), own_origin_.toStdString());
}

QWebEnginePage* HostPage::createWindow(WebWindowType) {
  return new NewWindowCatcher(profile(), open_link_, this);
}

NewWindowCatcher::NewWindowCatcher(QWebEngineProfile* profile, HostPage::OpenLink open_link, QObject* parent)
    : QWebEnginePage(profile, parent), open_link_(std::move(open_link)) {}

bool NewWindowCatcher::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  if (isMainFrame && !done_) {
    done_ = true;
    open_link_(url);
    QTimer::singleShot(0, this, &QObject::deleteLater);
  }
  return false;
}

}  // namespace lorvex::host
