/*
 * Serves the own scheme: checks host and method, looks the path up with serve_page, and replies
 * with the body in a QBuffer and the content type of the file's key.
 */
#include "host/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>

namespace lorvex::host {

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // A wrong host or an unknown path is UrlNotFound; any method but GET or HEAD is RequestDenied.
  if (url.host() != host_) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QByteArray path = url.path(QUrl::FullyEncoded).toUtf8();
  auto page = serve_page(*table_, std::string_view(path.constData(), static_cast<std::size_t>(path.size())));
  if (!page) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Parented to the job, so it is freed with it.
  auto* body = new QBuffer(job);
  body->setData(reinterpret_cast<const char*>(page->body.data()), static_cast<qsizetype>(page->body.size()));
  body->open(QIODevice::ReadOnly);
  const std::string_view type = page_content_type(page->key);
  job->reply(QByteArray(type.data(), static_cast<qsizetype>(type.size())), body);
}

}  // namespace lorvex::host
