// Drives the log and the log export without a window, for the pytest suites.
//   logtool spam <log dir> <bytes>        write records until <bytes> went to the log
//   logtool export <dest.zip> <log dir> [<more dirs>...]
//                                         write the diagnostics archive of a fresh state
#include "logging/export.hpp"
#include "logging/logging.hpp"
#include "platform/thread.hpp"
#include "state/state.hpp"
#include "ui/views/diagnostics/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace plexa;
  platform::set_main_thread();
  if (argc == 4 && std::string(argv[1]) == "spam") {
    auto handle = logging::init_with(std::filesystem::path(argv[2]), "plexa_ui=info", false);
    if (!handle) return 1;
    std::uint64_t target = std::strtoull(argv[3], nullptr, 10);
    std::string payload(200, 'x');
    for (std::uint64_t written = 0; written < target; written += 260) {
      logging::info("plexa_ui::tools", "{}", payload);
    }
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "export") {
    auto shared = state::make_state();
    std::string report;
    {
      auto st = state::read_state(shared);
      report = ui::views::diagnostics::render_snapshot(*st, std::nullopt);
    }
    std::vector<std::filesystem::path> dirs(argv + 3, argv + argc);
    auto n = logging::export_logs(argv[2], report, dirs);
    if (!n) {
      std::fprintf(stderr, "Export failed: %s\n", n.error().c_str());
      return 1;
    }
    std::printf("%zu\n", *n);
    return 0;
  }
  std::fprintf(stderr, "usage: logtool spam DIR BYTES | logtool export DEST LOGDIR [DIR...]\n");
  return 2;
}
