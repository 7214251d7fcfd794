#pragma once
#include "ui/views/frame_context.hpp"
#include "ui/views/record/parts/logic/naming.hpp"
#include "ui/views/record/parts/logic/status.hpp"
#include "ui/views/record/prefs.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::record::parts::layout {

struct LeftColumnInput {
  bool recording = false;
  std::string recording_file;
  std::string elapsed;
  std::size_t markers_added = 0;
  std::optional<logic::status::DiskLine> disk;
  const std::vector<logic::status::SourceRow>* rows = nullptr;
  logic::status::LiveSummary live;
  logic::naming::DirectoryCheck dir;
  std::optional<std::string> session_error, subject_error, run_error;
  logic::naming::Preview preview;
  std::optional<std::string> name_error;  // names the file system cannot hold
  bool start_allowed = false;
  bool directory_committed = false;
  // A start or stop is on its way: both buttons wait for its answer.
  bool waiting = false;
  std::vector<std::string> problems;    // refusals and a lost file, in the error colour on the card
  std::optional<std::string> progress;  // a start or stop on its way, muted above them
};

struct LeftColumnResult {
  bool directory_edited = false;
  bool directory_committed = false;
  bool start = false;
  bool stop = false;
};

// With `fill_height` the sources list takes the rest of the column's height, else what its rows need.
LeftColumnResult render_left_column(const FrameContext& ctx, const LeftColumnInput& in, prefs::RecordForm& form,
                                    float width, bool fill_height);

}  // namespace plexa::ui::views::record::parts::layout
