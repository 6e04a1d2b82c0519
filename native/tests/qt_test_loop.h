// The one Qt application of the test binary, and a wait that keeps its event
// loop turning, for tests that need sockets or buses of their own.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace lorvex::testing {

inline QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "lorvex_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* instance = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)instance;
  return *QCoreApplication::instance();
}

// Turns the event loop until done() holds; false if it never did within ms.
inline bool spin_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > ms) return false;
    app().processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace lorvex::testing
