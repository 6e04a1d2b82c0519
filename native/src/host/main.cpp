// The program entry: everything happens in `run`.
#include "host/qt_shell.h"
#include "lib/startup.h"

int main() {
  lorvex::host::QtShell shell;
  lorvex::run(shell);
}
