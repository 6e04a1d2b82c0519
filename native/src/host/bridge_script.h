#pragma once
// The page-side script that defines __HOST__.core.invoke before any script of the
// page runs, in the top frame of the program's own origin only. It holds the
// run's token and the address of the host's call server, and nothing else does.
#include <QString>

namespace lorvex::host {

QString bridge_script(const QString& origin, quint16 port, const QString& token, const QString& global_name,
                      qint64 max_frame);

}  // namespace lorvex::host
