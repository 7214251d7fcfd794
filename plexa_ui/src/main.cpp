// plexa_ui: the Corvana Plexa desktop program.
#include "app/main.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
  int status = plexa::app::run_main();
  // The background threads are detached and end with the process; skipping static destructors
  // keeps them from touching globals that exit() would already have torn down.
  std::fflush(nullptr);
  std::_Exit(status);
}
