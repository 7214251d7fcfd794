// The file review's switches of the viewer's source leave nothing of the live view behind, and a
// refused review leaves the live view as it was.
#include "support/stale_live_view.hpp"
#include "viewer/file_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace file_mode = plexa::viewer::file_mode;
namespace state = plexa::state;

namespace {

bool wait_for(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a change that came during the final sleep.
  return done();
}

// This is the full list stale_live_view reports when nothing was cleared. It is compared as a
// vector, so the order counts as well.
const std::vector<std::string> kAll = {"signal_buffers", "live_history_spans", "stream_metadata", "window_events",
                                       "timeline",       "timeline_db_path",   "db_poller_error"};

}  // namespace

TEST(FileReviewSwitch, NothingOfTheLiveViewSurvives) {
  struct Case {
    const char* name;
    bool devices_listed;
    std::function<void(const state::StateHandle&)> run;
    std::vector<std::string> left;
    bool in_review;
  };
  const Case cases[] = {
      {"open, then the load fails",
       false,
       [](const auto& st) {
         ASSERT_TRUE(file_mode::request_open_file_mode(st, "/nonexistent/x.db"));
         // Each poll takes its read access for one expression only, so the loader can write in
         // between. A failed ASSERT leaves just this lambda, and the checks after run() still
         // happen.
         ASSERT_TRUE(wait_for([&] { return !state::read_state(st)->file_review_loading; }));
       },
       {},
       true},
      {"a load that fails",
       false,
       [](const auto& st) {
         // The write access ends with this statement, before the load works on the same state.
         // Path and number match those passed to the load, so it runs for the review that is open.
         state::write_state(st)->viewer_source_mode = state::ViewerSourceMode::file("/nonexistent/x.db", {"a"}, 11);
         file_mode::run_file_load("/nonexistent/x.db", st, 11);
       },
       {},
       true},
      {"open refused while devices are listed", true,
       [](const auto& st) { EXPECT_FALSE(file_mode::request_open_file_mode(st, "/nonexistent/x.db")); }, kAll, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = state::make_state();
    {
      // The inner block gives up the write access before run() needs the state.
      auto g = state::write_state(st);
      plexa::test::fill_live_view(*g);
      g->marker_device_port = "MARK";
      g->set_devices_info(c.devices_listed ? nlohmann::json{{"P1", {{"name", "x"}}}} : nlohmann::json::object());
    }
    c.run(st);
    auto g = state::read_state(st);
    EXPECT_EQ(plexa::test::stale_live_view(*g), c.left);
    EXPECT_EQ(!g->viewer_source_mode.is_live(), c.in_review);
    EXPECT_EQ(g->marker_device_port.has_value(), !c.in_review) << "the live marker device goes with the review";
    // A refused open must report its error too, although the source stays live.
    EXPECT_TRUE(g->file_review_error.has_value());
    EXPECT_FALSE(g->file_review_loading);
  }
}
