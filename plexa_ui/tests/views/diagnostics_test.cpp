/*
 * Checks the diagnostics window without drawing it: the text report rendered from the application
 * state, the footer, the socket port that is read in the background, and the export of logs. The
 * report is split into lines and read back by label, so these tests depend on its fixed columns.
 * The remembered path of the discovery file outlives a single test, so the tests that set it up
 * clear it before and after. An export result is handed to a job with finish and reaches the modal
 * when take_outcome runs.
 */
#include "backend/zmq_client/discovery.hpp"
#include "logging/export.hpp"
#include "platform/opener.hpp"
#include "state/state.hpp"
#include "support/test_env.hpp"
#include "ui/views/diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plexa::ui::views::diagnostics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. A rule
// character of three bytes counts as one.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The value starts at byte 27: two spaces of indent and a label column of 25. For "socket port"
// that is 2 + 11 + 1 for the colon, then 13 spaces. The colon in the search keeps "backend" from
// matching "backend_offline_since".
std::string value_of(const std::vector<std::string>& lines, const std::string& label) {
  for (const auto& l : lines) {
    if (l.rfind("  " + label + ":", 0) == 0) return l.substr(27);
  }
  // A marker instead of an empty string, so a line that is absent cannot pass for one with an
  // empty value.
  return "<missing>";
}

TEST(DiagnosticsReport, EmptyStateWithoutPort) {
  state::AppState st;
  // Cleared by hand so the dash expected below does not depend on what a new AppState starts with.
  st.connection.backend_offline_since.reset();
  auto lines = lines_of(render_snapshot(st, std::nullopt));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Corvana Plexa diagnostics");
  EXPECT_EQ(value_of(lines, "socket port"), "\u2014");
  EXPECT_EQ(value_of(lines, "is_connected"), "false");
  EXPECT_EQ(value_of(lines, "backend_offline_since"), "\u2014");
  EXPECT_EQ(value_of(lines, "visible devices"), "0");
  EXPECT_EQ(value_of(lines, "timeline"), "0 events (cap 100 000)");
  EXPECT_EQ(value_of(lines, "window_events"), "0 events (\u2264 300 s)");
  EXPECT_EQ(value_of(lines, "build"), "v3.1.0");
  std::vector<std::string> sections;
  for (const auto& l : lines) {
    if (l.rfind("\u2500\u2500\u2500 ", 0) == 0) {
      EXPECT_EQ(chars(l), 50u) << l;
      // The heading opens with three rule characters of three bytes each and a space, so the name
      // starts at byte 10 and runs to the next space.
      sections.push_back(l.substr(10, l.find(' ', 10) - 10));
    } else if (l.rfind("  ", 0) == 0 && l.rfind("    ", 0) != 0) {
      // The label column (two spaces, label and colon, padding) is 25 characters wide.
      std::string label_col = l.substr(2, 25);
      EXPECT_NE(label_col.find(':'), std::string::npos) << l;
      // The colon follows the label directly. A 24-character label puts it at index 24, the last
      // place in the column; a shorter one leaves a space there.
      EXPECT_EQ(label_col.back(), label_col.find(':') == 24 ? ':' : ' ') << l;
    }
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"Backend", "Database", "Devices", "Markers", "Plugins", "Logs", "UI"}));
}

TEST(DiagnosticsReport, BackendLogsArePointedAtBesideTheDiscoveryFile) {
  namespace fs = std::filesystem;
  backend::zmq_client::discovery::detail::forget_remembered_utils_path();
  const fs::path home = std::getenv("HOME");
  state::AppState st;
  // No discovery file anywhere: where the backend writes first.
  auto lines = lines_of(render_snapshot(st, std::nullopt));
  EXPECT_EQ(value_of(lines, "backend"), (home / ".cache/cvplexa/log/backend.log").string());
  EXPECT_EQ(value_of(lines, "launcher"), (home / ".cache/cvplexa/log/launcher.log").string());
  EXPECT_NE(value_of(lines, "directory"), (home / ".cache/cvplexa/log").string()) << "our own logs live elsewhere";
  // The folder of the discovery file that was read.
  fs::path found = home / "found-backend" / "utils.json";
  fs::create_directories(found.parent_path());
  std::ofstream(found) << R"({"socket_port": 5})";
  fs::permissions(found, fs::perms::owner_read | fs::perms::owner_write);
  // A successful read makes this path the remembered one, and the next report takes the log folder
  // from it. Without this call the report would still name the default folder.
  ASSERT_TRUE(backend::zmq_client::discovery::get_utils_dict_from({found}));
  lines = lines_of(render_snapshot(st, std::nullopt));
  EXPECT_EQ(value_of(lines, "backend"), (found.parent_path() / "backend.log").string());
  // Forgotten again, or later tests would inherit a folder that belongs to this one.
  backend::zmq_client::discovery::detail::forget_remembered_utils_path();
}

TEST(DiagnosticsPort, ReadOnAThreadOfItsOwnAndAnsweredOnceIn) {
  namespace fs = std::filesystem;
  backend::zmq_client::discovery::detail::forget_remembered_utils_path();
  const fs::path utils = fs::path(std::getenv("HOME")) / ".cache/cvplexa/log/utils.json";
  fs::create_directories(utils.parent_path());
  std::ofstream(utils) << R"({"socket_port": 6123, "current_save_file": ""})";
  fs::permissions(utils, fs::perms::owner_read | fs::perms::owner_write);
  std::optional<std::uint64_t> port;
  // cached_socket_port may answer before the file has been read, so the loop asks again every 10
  // ms and gives up after 3000 tries, about 30 seconds. An empty optional differs from 6123, so it
  // keeps the loop going.
  for (int i = 0; i < 3000 && port != 6123u; ++i) {
    port = cached_socket_port();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(port, 6123u);
  fs::remove(utils);
  backend::zmq_client::discovery::detail::forget_remembered_utils_path();
}

TEST(DiagnosticsReport, FilledState) {
  state::AppState st;
  // One fixed instant serves both the state and the report, so an age such as 2.5 s comes out
  // exact however long the test takes.
  auto now = state::Clock::now();
  st.connection.backend_offline_since = now - 2500ms;
  st.connection.connection_error = std::make_pair(std::string("p9"), std::string("timeout"));
  st.connection.disconnecting = {"a", "b"};
  st.debug_mode = true;
  // The keys are out of order, and "m" is not an object. It still counts as a visible device and
  // shows "[?]" as its model.
  st.set_devices_info(nlohmann::json::parse(
      R"({"z":{"model":"PELVO","is_connected":true},"a":{"device_model":"ORVEN","model":"X","is_connected":"yes"},"m":3})"));
  auto& buf = st.live.signal_buffers["dev1"];
  // Three time stamps and two rows of three samples read as 3 samples in 2 channels, and 249.6 is
  // rounded to 250 Hz.
  buf.timestamps = {1, 2, 3};
  buf.samples = {{0, 0, 0}, {0, 0, 0}};
  buf.sampling_rate = 249.6;
  st.live.markers.timeline.resize(4);
  auto text = render_snapshot(st, 5555, now);
  auto lines = lines_of(text);
  EXPECT_EQ(value_of(lines, "socket port"), "5555");
  EXPECT_EQ(value_of(lines, "backend_offline_since"), "2.5 s ago");
  EXPECT_EQ(value_of(lines, "debug_mode"), "on");
  EXPECT_EQ(value_of(lines, "signal_buffers"), "1 device(s)");
  EXPECT_NE(text.find("\n    dev1: 3 samples (2 channels, 250 Hz)\n"), std::string::npos);
  EXPECT_EQ(value_of(lines, "visible devices"), "3");
  // Ascending keys; device_model wins over model; a non-boolean is_connected reads false.
  auto a = text.find("    a [ORVEN] connected=false");
  auto m = text.find("    m [?] connected=false");
  auto z = text.find("    z [PELVO] connected=true");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(m, std::string::npos);
  ASSERT_NE(z, std::string::npos);
  EXPECT_LT(a, m);
  EXPECT_LT(m, z);
  EXPECT_EQ(value_of(lines, "disconnecting"), "2 port(s)");
  EXPECT_EQ(value_of(lines, "connection_error"), "p9: timeout");
  EXPECT_EQ(value_of(lines, "timeline"), "4 events (cap 100 000)");

  // Device information that is not an object counts as no devices, although the array has an
  // element.
  st.set_devices_info(nlohmann::json::array({1}));
  auto not_obj = lines_of(render_snapshot(st, std::nullopt, now));
  EXPECT_EQ(value_of(not_obj, "visible devices"), "0");
  // An offline instant in the future reads as 0.0.
  st.connection.backend_offline_since = now + 5s;
  EXPECT_EQ(value_of(lines_of(render_snapshot(st, std::nullopt, now)), "backend_offline_since"), "0.0 s ago");
}

// The second flag gives "offline" even when the first is true, and the third lowers "ok" to
// "degraded". In the text, a missing port and a recording that is not running both show a dash,
// and the note on debug logging appears when the last flag is set.
TEST(DiagnosticsFooter, StatusAndText) {
  EXPECT_EQ(footer_status(true, false, false).word, "ok");
  EXPECT_EQ(footer_status(true, false, true).word, "degraded");
  EXPECT_EQ(footer_status(true, true, false).word, "offline");
  EXPECT_EQ(footer_status(false, false, false).colour, theme::Color32::rgb(220, 60, 60));
  EXPECT_EQ(footer_text(std::nullopt, "offline", 0, false, false),
            "port \u2014  \u00B7  offline  \u00B7  0 device(s)  \u00B7  rec \u2014  \u00B7  v3.1.0");
  EXPECT_EQ(footer_text(7000, "ok", 2, true, true),
            "port 7000  \u00B7  ok  \u00B7  2 device(s)  \u00B7  rec \u25CF  \u00B7  v3.1.0  \u00B7  debug logging ON");
}

TEST(LogExport, DosTimeAndNames) {
  using logging::zip_time_fields;
  // DOS time packs the year since 1980, the month and the day into one number, and the hour,
  // minute and half the seconds into the other: 2024 gives 44, and 59 seconds give 29.
  EXPECT_EQ(zip_time_fields(2024, 3, 5, 14, 7, 59),
            (logging::DosTime{(44 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 29}));
  // A year before 1980 cannot be stored and 29 February 2023 does not exist; both become midnight
  // on 1 January 1980. 2107 is the last year that fits, as 127 fills the seven bits.
  EXPECT_EQ(zip_time_fields(1979, 12, 31, 23, 59, 59), (logging::DosTime{(1 << 5) | 1, 0}));
  EXPECT_EQ(zip_time_fields(2023, 2, 29, 0, 0, 0), (logging::DosTime{(1 << 5) | 1, 0}));
  EXPECT_EQ(zip_time_fields(2107, 12, 31, 0, 0, 0).date, (127 << 9) | (12 << 5) | 31);
  // A log name ends in ".log", or in ".log." followed by digits alone. The last ".log" in the name
  // decides, so "a.log.1.log.3" is taken while "a.log.1b" is not.
  for (const char* yes : {"ui_rCURRENT.log", "backend.log.12", "utils.json", "lsl_api.cfg", "a.log.1.log.3"}) {
    EXPECT_TRUE(logging::exported_name(yes)) << yes;
  }
  for (const char* no : {"backend.log.x", "notes.txt", "backend.log.", "utils.json.bak", "a.log.1b"}) {
    EXPECT_FALSE(logging::exported_name(no)) << no;
  }
  // The name contains the current time, so just its prefix and length can be checked.
  auto name = logging::default_archive_name(std::chrono::system_clock::now());
  EXPECT_EQ(name.rfind("plexa-logs-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("plexa-logs-20240101-000000.zip").size());
}

TEST(LogExport, OutcomeReachesTheStatusLine) {
  DiagnosticsModal modal;
  modal.export_job.finish(ExportOutcome{ExportOutcome::Failed{"disk full"}});
  // A finished job still counts as running until its outcome is taken, so a result cannot be
  // overlooked between frames.
  EXPECT_TRUE(modal.export_job.running());
  modal.take_outcome();
  EXPECT_FALSE(modal.export_job.running());
  EXPECT_EQ(modal.status_message, "Export failed: disk full");
  EXPECT_FALSE(modal.last_export_path);
  modal.export_job.finish(ExportOutcome{ExportOutcome::Saved{"/tmp/x/a.zip", 3}});
  modal.take_outcome();
  EXPECT_EQ(modal.status_message, "Saved 3 files to /tmp/x/a.zip");
  EXPECT_EQ(modal.last_export_path, std::filesystem::path("/tmp/x/a.zip"));
  modal.export_job.finish(ExportOutcome{ExportOutcome::Cancelled{}});
  modal.take_outcome();
  // A cancel clears the message but keeps the path of the last archive, which is still on disk as
  // far as the modal knows.
  EXPECT_FALSE(modal.status_message);
  EXPECT_EQ(modal.last_export_path, std::filesystem::path("/tmp/x/a.zip"));
  // The export's work threw: the job ends with its reason instead of running for ever.
  modal.export_job.finish(std::unexpected(std::string("zip writer out of memory")));
  modal.take_outcome();
  EXPECT_FALSE(modal.export_job.running());
  EXPECT_EQ(modal.status_message, "Export failed: zip writer out of memory");
  EXPECT_EQ(modal.last_export_path, std::filesystem::path("/tmp/x/a.zip"));
}

// A dialog that cannot be shown is not a cancel: the window says so and the log says why.
TEST(LogExport, MissingFileDialogIsReportedNotTakenForACancel) {
  platform::set_save_dialog([](const platform::SaveDialogRequest&) -> platform::SaveDialogResult {
    // An error means the dialog could not be shown. The empty optional further down means the user
    // closed it, and the two must not be confused.
    return std::unexpected(std::string("zenity could not be started: No such file or directory"));
  });
  // Emptied first, so the text looked for below can come from this export alone.
  test::clear_log();
  DiagnosticsModal modal;
  modal.export_job.finish(run_export("a.zip", "report"));
  modal.take_outcome();
  EXPECT_EQ(modal.status_message,
            "Export failed: no file dialog is available (zenity could not be started: No such file or directory)");
  EXPECT_NE(test::log_text().find("diagnostics: no file dialog is available: zenity could not be started"),
            std::string::npos)
      << test::log_text();
  // Dismissed: nothing shown.
  platform::set_save_dialog([](const platform::SaveDialogRequest&) -> platform::SaveDialogResult {
    return std::optional<std::filesystem::path>();
  });
  modal.export_job.finish(run_export("a.zip", "report"));
  modal.take_outcome();
  EXPECT_FALSE(modal.status_message);
  // The replacement dialog is global, so it is removed here to keep it from answering for later
  // tests.
  platform::set_save_dialog(nullptr);
}

}  // namespace
}  // namespace plexa::ui::views::diagnostics
