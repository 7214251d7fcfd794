#include "ui/views/record/parts/logic/status.hpp"

#include <gtest/gtest.h>

namespace plexa {
namespace {

namespace st = ui::views::record::parts::logic::status;
using nlohmann::json;

TEST(RecordSources, KindsAndStatusPills) {
  struct Case {
    const char* record;
    st::SourceKind kind;
    st::SourceStatus status;
  };
  const Case cases[] = {
      {R"({"source_port":"gen_rest"})", st::SourceKind::Syn, st::SourceStatus::Streaming},
      {R"({"source_port":" gen_x "})", st::SourceKind::Syn, st::SourceStatus::Streaming},
      {R"({"source_port":"gen"})", st::SourceKind::Bt, st::SourceStatus::Streaming},
      {R"({"source_port":""})", st::SourceKind::Lsl, st::SourceStatus::Streaming},
      {R"({})", st::SourceKind::Lsl, st::SourceStatus::Streaming},
      {R"({"source_port":"AB12","template_name":"Random_Noise"})", st::SourceKind::Syn, st::SourceStatus::Streaming},
      {R"({"source_port":"AB12","template":"xRANDOMx"})", st::SourceKind::Syn, st::SourceStatus::Streaming},
      // template_name wins over template when present.
      {R"({"source_port":"AB12","template_name":"orven","template":"random"})", st::SourceKind::Bt,
       st::SourceStatus::Streaming},
      {R"({"source_port":"AB12","is_connected":false,"is_streaming":true})", st::SourceKind::Bt,
       st::SourceStatus::Lost},
      {R"({"source_port":"AB12","is_streaming":false})", st::SourceKind::Bt, st::SourceStatus::Reconnecting},
      {R"({"source_port":"AB12","is_connected":"no","is_streaming":0})", st::SourceKind::Bt,
       st::SourceStatus::Streaming},
      {R"(5)", st::SourceKind::Lsl, st::SourceStatus::Streaming},
  };
  for (const auto& c : cases) {
    json r = json::parse(c.record);
    EXPECT_EQ(st::source_kind(r), c.kind) << c.record;
    EXPECT_EQ(st::source_status(r), c.status) << c.record;
  }
  EXPECT_STREQ(st::kind_label(st::SourceKind::Syn), "SYN");
  EXPECT_STREQ(st::status_label(st::SourceStatus::Reconnecting), "Reconnecting");
}

TEST(RecordSources, RowsSortedAndLiveCounts) {
  json devs = json::parse(R"({
    "p1": {"name":"beta","source_port":"p1","channels_count":8,"srate":250,"channels_type":["EEG","EEG","misc"]},
    "p2": {"name":"Alpha","source_port":"p2","channels":["a","b"],"srate":500.4,"type":"Motion","is_streaming":false},
    "p3": {"name":"alpha","source_port":"p3","channels_count":-3,"is_connected":false,"srate":"fast"},
    "p4": {"name":"Alpha","source_port":"","channels_count":4,"template_name":"template_orven","template":"orven",
           "reference":"Cz"}
  })");
  auto rows = st::build_source_rows(devs);
  ASSERT_EQ(rows.size(), 4u);
  // Byte order: upper case first; equal names keep member order (p2 before p4).
  EXPECT_EQ(rows[0].channels, 2u);
  EXPECT_EQ(rows[0].modality, "Motion");
  EXPECT_EQ(rows[0].status, st::SourceStatus::Reconnecting);
  EXPECT_EQ(rows[1].kind, st::SourceKind::Lsl);
  EXPECT_EQ(rows[2].name, "alpha");
  EXPECT_EQ(rows[2].channels, 0u);
  EXPECT_EQ(rows[2].srate, 0.0);
  EXPECT_EQ(rows[3].name, "beta");
  EXPECT_EQ(rows[3].modality, "EEG");
  auto live = st::live_summary(rows);
  EXPECT_EQ(live.sources, 3u);
  EXPECT_EQ(live.channels, 14u);
  EXPECT_EQ(st::build_source_rows(json::array()).size(), 0u);
  EXPECT_EQ(st::row_text(rows[3]), "beta \u00B7 EEG \u00B7 8 ch \u00B7 250 Hz");
}

TEST(RecordSources, HeaderAndElapsed) {
  EXPECT_EQ(st::header_text(false, 0, "00:00:00"), "No sources connected - open Connect tab");
  EXPECT_EQ(st::header_text(false, 1, "00:00:00"), "1 sources ready - idle");
  EXPECT_EQ(st::header_text(true, 0, "00:00:05"), "1 sources - recording 00:00:05");
  EXPECT_EQ(st::elapsed_text(std::nullopt), "00:00:00");
  EXPECT_EQ(st::elapsed_text(3 * 3600 + 61), "03:01:01");
  EXPECT_EQ(st::elapsed_text(123 * 3600), "123:00:00");
}

TEST(RecordDisk, SizesEtaRoundingAndColours) {
  constexpr std::uint64_t MiB = 1048576, GiB = 1073741824;
  struct Case {
    std::uint64_t free;
    std::optional<double> rate;
    const char* text;
    st::DiskLevel level;
  };
  const Case cases[] = {
      {1023, std::nullopt, "Disk: 0 KB free", st::DiskLevel::Error},
      {MiB - 1, std::nullopt, "Disk: 1023 KB free", st::DiskLevel::Error},
      {400 * MiB, std::nullopt, "Disk: 400 MB free", st::DiskLevel::Error},
      {600 * MiB, std::nullopt, "Disk: 600 MB free", st::DiskLevel::Warning},
      {3 * GiB, std::nullopt, "Disk: 3.0 GB free", st::DiskLevel::Normal},
      // 1500 s left: muted.
      {3 * GiB, 3.0 * GiB / 1500.0, "Disk: 3.0 GB free \u00B7 ~25 min left", st::DiskLevel::Normal},
      // 500 s: warning; rounded to 30 s steps (510 s, 8.5 min, shows as ~9 min).
      {3 * GiB, 3.0 * GiB / 500.0, "Disk: 3.0 GB free \u00B7 ~9 min left", st::DiskLevel::Warning},
      {3 * GiB, 3.0 * GiB / 100.0, "Disk: 3.0 GB free \u00B7 ~2 min left", st::DiskLevel::Error},
      {3 * GiB, 3.0 * GiB / 52.0, "Disk: 3.0 GB free \u00B7 ~45 s left", st::DiskLevel::Error},
      {3 * GiB, 0.0, "Disk: 3.0 GB free", st::DiskLevel::Normal},
      {3 * GiB, -5.0, "Disk: 3.0 GB free", st::DiskLevel::Normal},
      {3 * GiB, std::nan(""), "Disk: 3.0 GB free", st::DiskLevel::Normal},
  };
  for (const auto& c : cases) {
    auto d = st::disk_line(c.free, c.rate);
    EXPECT_EQ(d.text, c.text) << c.free;
    EXPECT_EQ(d.level, c.level) << c.text;
  }
  const std::pair<double, double> rounding[] = {
      {7.4, 0},   {7.5, 15},  {89, 90},     {90, 90},     {104, 90},    {105, 120}, {599, 600},        {600, 600},
      {629, 600}, {630, 660}, {3600, 3600}, {3749, 3600}, {3750, 3900}, {-10, 0},   {std::nan(""), 0},
  };
  for (auto [t, want] : rounding) EXPECT_EQ(st::rounded_eta_secs(t), want) << t;
}

TEST(RecordViewState, LinesMaskTheSubject) {
  st::ViewStateInput in;
  in.recording = true;
  in.recording_file = "/data/sub-042/ses-001/subj-42_ses-S001_task-rest_run-001_20240101_101500_eeg.db";
  in.subject = " 42 ";
  in.session = " 1 ";
  in.task = " Eyes Closed ";
  in.run = "2";
  in.live = {2, 16, "A: Default \u00B7 ref Cz"};
  auto lines = st::view_state_lines(in);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "recording: active (subj-*_ses-S001_task-rest_run-001_20240101_101500_eeg.db)");
  EXPECT_EQ(lines[1], "subject: (set), session: 1, task: Eyes Closed, run: 2");
  EXPECT_EQ(lines[2], "sources: 2 connected device(s), 16 channels");
  EXPECT_EQ(lines[3], "montages: A: Default \u00B7 ref Cz");
  for (const auto& l : lines) EXPECT_EQ(l.find("42"), std::string::npos) << l;
  in = {};
  lines = st::view_state_lines(in);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "recording: idle");
  EXPECT_EQ(lines[1], "subject: (empty), session: , task: (none), run: ");
}

}  // namespace
}  // namespace plexa
