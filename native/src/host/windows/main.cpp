// The program entry: everything happens in `run`.
#include "host/windows/windows_shell.h"
#include "lib/startup.h"

int main() {
  lorvex::host::WindowsShell shell;
  lorvex::run(shell);
}
