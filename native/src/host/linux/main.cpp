// The program entry: everything happens in `run`.
#include "host/linux/chromium_shell.h"
#include "lib/startup.h"

int main() {
  lorvex::host::ChromiumShell shell;
  lorvex::run(shell);
}
