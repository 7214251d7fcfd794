/*
 * Checks the rows, counts and texts that the Record page and its disk banner show, by calling the
 * status functions directly without drawing a frame. Device JSON becomes source rows, and the rows
 * are then folded into live counts. Recording trouble is built up by calling a RecordingOutcome in
 * the order a real command would, and only then turned into lines. Time is passed in as a value,
 * so no test sleeps. The tests share no state, and most of them walk a table of cases.
 */
#include "backend/db_poller/live_buffers.hpp"
#include "banners/banners.hpp"
#include "ui/views/record/parts/logic/status.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace plexa {
namespace {

namespace st = ui::views::record::parts::logic::status;
using nlohmann::json;

// Spaces around the port are ignored and the prefix must be "gen_" in full, so plain "gen" is Bt.
// A template containing "random" in either case also gives Syn, and an empty or missing port gives
// Lsl. For the status only a JSON false counts: "no" and 0 are passed over and leave Streaming,
// and a false is_connected outranks is_streaming.
TEST(RecordSources, KindsAndStatusPills) {
  struct Case {
    const char* record;
    st::SourceKind kind;
    st::SourceStatus status;
  };
  // The last record is a bare number: a record that is no object gets the defaults instead of
  // throwing.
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
  // Each record lacks or spoils something: p2 has a name list instead of a count, p3 a negative
  // count and a rate given as text, p4 an empty port.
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
  // p2 has no channels_type, so its modality comes from "type".
  EXPECT_EQ(rows[0].modality, "Motion");
  EXPECT_EQ(rows[0].status, st::SourceStatus::Reconnecting);
  // The empty port decides the kind of p4, although both of its template fields are filled.
  EXPECT_EQ(rows[1].kind, st::SourceKind::Lsl);
  EXPECT_EQ(rows[2].name, "alpha");
  // The count of -3 becomes 0, and so does the rate "fast".
  EXPECT_EQ(rows[2].channels, 0u);
  EXPECT_EQ(rows[2].srate, 0.0);
  EXPECT_EQ(rows[3].name, "beta");
  EXPECT_EQ(rows[3].modality, "EEG");
  auto live = st::live_summary(rows);
  // p3 is disconnected and drops out; p2 is only reconnecting and still counts. That leaves 8 + 2
  // + 4 = 14 channels.
  EXPECT_EQ(live.sources, 3u);
  EXPECT_EQ(live.channels, 14u);
  // Devices are expected as an object keyed by id; an array gives no rows.
  EXPECT_EQ(st::build_source_rows(json::array()).size(), 0u);
  EXPECT_EQ(st::row_text(rows[3]), "beta \u00B7 EEG \u00B7 8 ch \u00B7 250 Hz");
}

// A badge names the source's real transport, and the app's own marker stream is no source: it is
// neither listed nor counted.
TEST(RecordSources, BadgesNameTheTransportAndTheMarkerStreamIsNoSource) {
  json devs = json::parse(R"({
    "SYNTH-0001": {"source_port":"SYNTH-0001","model":"Synthetic","channels_count":8,"srate":250},
    "SynthLSL": {"source_port":"SynthLSL","device_type":"LSL","type":"EEG","channels_count":8,"srate":250},
    "CV ORVEN 1": {"source_port":"CV ORVEN 1","device_type":"Corvana","channels_count":4,"srate":250},
    "gen_noise": {"source_port":"gen_noise","device_type":"random","channels_count":2,"srate":250},
    "CorvanaPlexaMarkers": {"source_port":"CorvanaPlexaMarkers","name":"CorvanaPlexaMarkers","model":"Marker",
                            "channels_count":1,"srate":0}
  })");
  const plexa::state::records::DeviceRecords records = plexa::state::records::parse_devices(devs);
  // The second argument names the stream to leave out: five records go in, four rows come out.
  auto rows = st::build_source_rows(records, std::string("CorvanaPlexaMarkers"));
  std::map<std::string, st::SourceKind> kinds;
  for (const auto& r : rows) kinds[r.name] = r.kind;
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) EXPECT_EQ(r.name.find("Marker"), std::string::npos) << r.name;
  // The expected kinds are keyed by the rows' own names, so the comparison below is about kinds
  // alone. LSL is looked for first: SynthLSL is Lsl in spite of its "Synth", while SYNTH-0001 and
  // gen_noise fall through to Syn.
  std::map<std::string, st::SourceKind> want;
  for (const auto& r : rows) {
    if (r.name.find("LSL") != std::string::npos)
      want[r.name] = st::SourceKind::Lsl;
    else if (r.name.find("ORVEN") != std::string::npos)
      want[r.name] = st::SourceKind::Bt;
    else
      want[r.name] = st::SourceKind::Syn;
  }
  EXPECT_EQ(kinds, want);
  EXPECT_EQ(st::live_summary(rows).sources, 4u);
  // 8 + 8 + 4 + 2; the marker stream's single channel would make it 23.
  EXPECT_EQ(st::live_summary(rows).channels, 22u);
}

// A record the poller leaves out for claiming more channels than any device has counts no channels on
// the Record view either, and the sum of the rest cannot wrap.
TEST(RecordSources, AbsurdChannelClaimsCountNoChannels) {
  // 5000 entries put both lists above the limit of 4096, one with strings and one with numbers.
  json many = json::array(), numbers = json::array();
  for (int i = 0; i < 5000; ++i) {
    many.push_back(fmt::format("c{}", i));
    numbers.push_back(i);
  }
  struct Case {
    const char* what;
    json record;
    std::uint64_t channels;
  };
  // The limit itself is allowed, and one more gives 0 rather than a clamp to 4096. An oversized
  // type list also cancels a plausible count: 8 with 5000 types gives 0.
  const Case cases[] = {
      {"count near 2^63", json{{"channels_count", 9223372036854775808ull}}, 0},
      {"count one above the limit", json{{"channels_count", 4097u}}, 0},
      {"count at the limit", json{{"channels_count", 4096u}}, 4096},
      {"count of a real device", json{{"channels_count", 8u}}, 8},
      {"name list above the limit", json{{"channels", many}}, 0},
      {"plain count, type list above the limit", json{{"channels_count", 8u}, {"channels_type", many}}, 0},
      {"list of numbers above the limit", json{{"channels", numbers}}, 0},
  };
  // The records are keyed by their description, so descriptions must differ: a repeated one would
  // overwrite a record and the source count below would come out short.
  json all = json::object();
  std::uint64_t sum = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json devs = {{"d", c.record}};
    auto rows = st::build_source_rows(devs);
    ASSERT_EQ(rows.size(), 1u);  // still listed and counted as a source
    EXPECT_EQ(rows[0].channels, c.channels);
    // The poller's active list must leave out exactly the records that show no channels here, or
    // the page would count channels that have no live data.
    EXPECT_EQ(backend::db_poller::live_buffers::build_active_list(devs)->size(), c.channels > 0 ? 1u : 0u);
    all[c.what] = c.record;
    sum += c.channels;
  }
  auto live = st::live_summary(st::build_source_rows(all));
  // A record whose channels are refused is still a source; the channel sum is 4096 + 8 = 4104.
  EXPECT_EQ(live.sources, std::size(cases));
  EXPECT_EQ(live.channels, sum);
  // Each row holds 2^63 - 1 channels. Two of them still fit in 64 bits, the third does not, and
  // the sum must stop at the maximum instead of wrapping to a smaller number.
  std::vector<st::SourceRow> huge(3);
  for (auto& r : huge) r.channels = std::numeric_limits<std::uint64_t>::max() / 2;
  EXPECT_EQ(st::live_summary(huge).channels, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecordSources, HeaderAndElapsed) {
  EXPECT_EQ(st::header_text(false, 0, "00:00:00"), "No sources connected - open Connect tab");
  EXPECT_EQ(st::header_text(false, 1, "00:00:00"), "1 sources ready - idle");
  // While recording, the header shows at least one source even when none is connected.
  EXPECT_EQ(st::header_text(true, 0, "00:00:05"), "1 sources - recording 00:00:05");
  EXPECT_EQ(st::elapsed_text(std::nullopt), "00:00:00");
  // 10861 s is 3 h, 1 min and 1 s. Hours are not folded into days, as the next line shows with
  // 123.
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
  // Sizes below a gigabyte are cut, not rounded: 1023 bytes is 0 KB, and one byte short of a MiB
  // is 1023 KB. Each rate is the free space divided by the seconds wanted, so 3 GiB at 3 GiB / 100
  // lasts 100 s, which rounds to 90 s and reads as ~2 min. A rate that is zero, negative or NaN
  // gives no time left, and the level then rests on the free space alone.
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
  // The step grows with the time: 15 s, then 30 s, 60 s and 300 s. Halves go up: 104 falls to 90
  // but 105, midway between 90 and 120, gives 120; likewise 3749 gives 3600 and 3750 gives 3900.
  // Negative and NaN times become 0.
  const std::pair<double, double> rounding[] = {
      {7.4, 0},   {7.5, 15},  {89, 90},     {90, 90},     {104, 90},    {105, 120}, {599, 600},        {600, 600},
      {629, 600}, {630, 660}, {3600, 3600}, {3749, 3600}, {3750, 3900}, {-10, 0},   {std::nan(""), 0},
  };
  for (auto [t, want] : rounding) EXPECT_EQ(state::rounded_eta_secs(t), want) << t;
}

// The banner and the card show one disk in one frame: the same figures, however the free space
// moved since the banner's text was last built.
TEST(RecordDisk, BannerAndCardShowTheSameFigures) {
  constexpr std::uint64_t MiB = 1048576, GiB = 1073741824;
  struct Step {
    std::uint64_t free;
    std::optional<double> rate;
  };
  // The second step of a run is the test: its figures differ from the first, so text kept from the
  // first step would show. At 3 GiB / 80 the 80 s left round to 75 s, at 3 GiB / 85 the 85 s round
  // to 90 s.
  const std::vector<Step> runs[] = {
      {{MiB + 5000, std::nullopt}, {MiB - 1, std::nullopt}, {3000, std::nullopt}},  // 1 MB, 1023 KB, 2 KB
      {{300 * MiB, std::nullopt}, {290 * MiB, std::nullopt}},                       // within one 64 MiB step
      {{3 * GiB, 3.0 * GiB / 80}, {3 * GiB, 3.0 * GiB / 85}},                       // seconds left: 75 s, 90 s
      {{GiB + GiB / 10, std::nullopt}, {GiB + GiB / 20, std::nullopt}},             // 1.1 GB, 1.0 GB
  };
  for (const auto& run : runs) {
    // One cache serves all steps of a run, as it would across frames; a new one per step could
    // never hold old text.
    banners::BannerStrings cache;
    for (const auto& step : run) {
      banners::BannerInputs in;
      in.is_connected = true;
      in.recording_free_bytes = step.free;
      in.recording_bytes_per_sec = step.rate;
      auto list = banners::build_banners(in, cache, state::Clock::now());
      ASSERT_EQ(list.size(), 1u) << step.free;
      std::string card = st::disk_line(step.free, step.rate).text;
      ASSERT_TRUE(card.starts_with("Disk: "));
      // substr(6) drops "Disk: ", whose presence is asserted above, and the rest of the card's
      // text must follow the dash in the banner word for word.
      EXPECT_NE(list[0].text.find(" \u2014 " + card.substr(6)), std::string::npos)
          << "banner: " << list[0].text << "\ncard: " << card;
    }
  }
}

TEST(RecordProblems, RefusalsAndALostFile) {
  state::RecordingOutcome o;
  EXPECT_TRUE(st::problem_lines(o, false).empty());
  const std::string too_long = "[Errno 36] File name too long", not_recording = "not recording";
  // The flag is true for a start and false for a stop. A command is sent first and answered after,
  // and the pointer carries the error text.
  o.sending(true);
  o.answered(true, &too_long);
  EXPECT_EQ(st::problem_lines(o, false),
            std::vector<std::string>{"Recording did not start: [Errno 36] File name too long"});
  EXPECT_TRUE(st::problem_lines(o, true).empty()) << "a start's refusal is not the recording card's";
  o.sending(false);
  o.answered(false, &not_recording);
  // The refusal of a stop is the reverse of a start's: shown while recording, and gone once
  // nothing records.
  EXPECT_EQ(st::problem_lines(o, true), std::vector<std::string>{"Recording did not stop: not recording"});
  EXPECT_TRUE(st::problem_lines(o, false).empty());
  // The reset drops the earlier refusal, so that the lost file alone speaks below.
  o = {};
  o.file_lost = std::make_pair("/rec/sub-001/ses-001/a.db", "No such file or directory");
  // The same lost file reads differently by state: while recording the user is told to stop,
  // afterwards the loss is reported as past.
  EXPECT_EQ(st::problem_lines(o, true),
            std::vector<std::string>{"Recording file removed from disk (No such file or directory): "
                                     "/rec/sub-001/ses-001/a.db. Nothing of this recording will be kept: stop it "
                                     "and check the recordings folder."});
  EXPECT_EQ(st::problem_lines(o, false),
            std::vector<std::string>{"The last recording was lost: its file was removed from disk while recording "
                                     "(No such file or directory): /rec/sub-001/ses-001/a.db"});
}

// What is not known is said so, and each line goes once a read settles it.
TEST(RecordProblems, WhatIsNotKnownIsSaidSo) {
  const std::string w = "start_recording: no response (timeout after 12000 ms)";
  const std::string ws = "stop_recording: no response (timeout after 12000 ms)";
  const auto t0 = state::Clock::now();
  // Builds a command that timed out and was then followed by reads. The first read starts from the
  // state the command set out to change, hence !start, and reports `recording`. A second read, if
  // asked for, finds nothing changed reads_for_secs later.
  auto unanswered = [&](bool start, int reads_for_secs, bool recording) {
    state::RecordingOutcome o;
    o.sending(start);
    o.unanswered(start, start ? w : ws);
    o.read(!start, "/r/a.db", recording, recording ? "/r/a.db" : "", t0);
    // With 0 there is just the read at t0 and the command may still be waiting; 31 s later the
    // same unchanged state counts as a failure.
    if (reads_for_secs > 0)
      o.read(recording, recording ? "/r/a.db" : "", recording, recording ? "/r/a.db" : "",
             t0 + std::chrono::seconds(reads_for_secs));
    return o;
  };
  // No read follows the lost link, so whether the backend still records stays open.
  state::RecordingOutcome lost;
  lost.lost_link(true, "/r/a.db");
  struct Case {
    const char* what;
    state::RecordingOutcome outcome;
    bool recording;
    std::vector<std::string> lines;
  } cases[] = {
      {"a start not answered yet",
       unanswered(true, 0, false),
       false,
       {"No answer yet to the start (" + w + "). Waiting for the backend to report whether it records."}},
      {"a start no read has shown for long",
       unanswered(true, 31, false),
       false,
       {"Recording did not start: no answer came (" + w + ") and the backend reports no recording"}},
      {"a start a read has shown", unanswered(true, 0, true), true, {}},
      {"a stop no read has shown for long",
       unanswered(false, 31, true),
       true,
       {"Recording did not stop: no answer came (" + ws + ") and the backend still records"}},
      {"a stop a read has shown", unanswered(false, 0, false), false, {}},
      {"the link lost while recording",
       lost,
       false,
       {"The link to the backend is lost: whether it still records into /r/a.db is not known until it answers "
        "again."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(st::problem_lines(c.outcome, c.recording), c.lines);
  }
  // The last argument is the command still pending: true for a start, false for a stop, nullopt
  // for none, which gives the same text as leaving it out.
  EXPECT_EQ(st::header_text(false, 1, "00:00:00", true), "1 sources ready - starting\u2026");
  EXPECT_EQ(st::header_text(true, 1, "00:00:05", false), "1 sources - recording 00:00:05 - stopping\u2026");
  EXPECT_EQ(st::header_text(false, 1, "00:00:00", std::nullopt), "1 sources ready - idle");
}

// The subject must not reach these lines through the field or through the file path.
TEST(RecordViewState, LinesMaskTheSubject) {
  st::ViewStateInput in;
  in.recording = true;
  // The subject is in both the folder and the file name. The folders are dropped and the part
  // after "subj-" becomes "*"; the date and time hold no "42", so the search at the end can only
  // hit a leak.
  in.recording_file = "/data/sub-042/ses-001/subj-42_ses-S001_task-rest_run-001_20240101_101500_eeg.db";
  in.subject = " 42 ";
  in.session = " 1 ";
  in.task = " Eyes Closed ";
  in.run = "2";
  in.live = {2, 16, "A: Default \u00B7 ref Cz"};
  auto lines = st::view_state_lines(in);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "recording: active (subj-*_ses-S001_task-rest_run-001_20240101_101500_eeg.db)");
  // Outer spaces are trimmed from session and task, and the one inside "Eyes Closed" stays.
  EXPECT_EQ(lines[1], "subject: (set), session: 1, task: Eyes Closed, run: 2");
  EXPECT_EQ(lines[2], "sources: 2 connected device(s), 16 channels");
  EXPECT_EQ(lines[3], "montages: A: Default \u00B7 ref Cz");
  for (const auto& l : lines) EXPECT_EQ(l.find("42"), std::string::npos) << l;
  in = {};
  lines = st::view_state_lines(in);
  // An empty montage text drops its line, leaving three. Session and run print as blanks: these
  // lines show the input as it is, and the blank session that becomes 1 is the form's rule.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "recording: idle");
  EXPECT_EQ(lines[1], "subject: (empty), session: , task: (none), run: ");
}

}  // namespace
}  // namespace plexa
