#pragma once
// Answers the web view's requests of the program's own origin from the
// compiled-in page-file table, expanding each file per request.
#include <QWebEngineUrlSchemeHandler>

#include "lib/page_table.h"

namespace lorvex::host {

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(const PageFileTable* table, QString host, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), table_(table), host_(std::move(host)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const PageFileTable* table_;
  QString host_;
};

}  // namespace lorvex::host
