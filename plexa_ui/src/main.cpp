// plexa_ui: the Corvana Plexa desktop program.
#include "app/main.hpp"

int main() { return plexa::app::run_main(); }
