#pragma once
// The page-side script that defines __HOST__.core.invoke before any script of the
// page runs. It carries QWebChannel's client in its own scope.
#include <QString>

namespace lorvex::host {

// qwebchannel: the text of Qt's qwebchannel.js; token: this run's call token.
QString bridge_script(const QString& qwebchannel, const QString& token, const QString& global_name);

}  // namespace lorvex::host
