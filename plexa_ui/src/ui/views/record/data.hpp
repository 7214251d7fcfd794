#pragma once
// Values the Record view keeps between frames and hands between its worker and the GUI thread.
#include "ui/views/record/parts/logic/integrity.hpp"
#include "ui/views/record/parts/logic/naming.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ui::views::record::data {

using parts::logic::naming::ParsedRecordingName;

struct RecentSummary {
  std::optional<double> duration_secs;
  std::string device_label;
  std::optional<std::string> montage_label;
  std::size_t signal_channels = 0;
  bool operator==(const RecentSummary&) const = default;
};

struct RecentRecording {
  std::filesystem::path path;
  std::string file_name;
  ParsedRecordingName parsed;
  std::filesystem::file_time_type modified{};  // the epoch when the file system gives none
  std::optional<RecentSummary> summary;
  bool regular_file = false;  // only these are ever opened as databases
  // What the dropout badge is keyed on: for a database also its write-ahead log.
  parts::logic::integrity::FileStamp stamp;
};

struct RecentsScanOutcome {
  std::vector<RecentRecording> recordings;
  std::uint64_t generation = 0;
};

using RecentsSlot = std::shared_ptr<std::pair<std::mutex, std::optional<RecentsScanOutcome>>>;

}  // namespace plexa::ui::views::record::data
