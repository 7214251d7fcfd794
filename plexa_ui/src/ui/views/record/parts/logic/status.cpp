/*
 * Turns device records, command outcomes and disk figures into the values and sentences the view
 * shows; nothing is kept between calls. build_source_rows makes rows from the devices with the
 * help of source_kind and source_status, live_summary adds them up without the lost ones, and
 * view_state_lines reports that sum. The other functions build text for the header, the disk and
 * the recording's problems, mostly choosing by whether a recording is running or a start or stop
 * is awaited.
 */
#include "ui/views/record/parts/logic/status.hpp"

#include "device_meta/device_meta.hpp"
#include "state/app_state.hpp"
#include "ui/views/record/parts/logic/naming.hpp"
#include "util/text.hpp"
#include "util/json_field.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace plexa::ui::views::record::parts::logic::status {

using nlohmann::json;

const char* kind_label(SourceKind k) {
  switch (k) {
    case SourceKind::Bt: return "BT";
    case SourceKind::Lsl: return "LSL";
    case SourceKind::Syn: return "SYN";
  }
  return "BT";
}

const char* status_label(SourceStatus s) {
  switch (s) {
    case SourceStatus::Streaming: return "Streaming";
    case SourceStatus::Reconnecting: return "Reconnecting";
    case SourceStatus::Lost: return "Lost";
  }
  return "Lost";
}

namespace {

// Only an explicit false counts as false: a missing key or a value of another type, such as 0,
// reads as true.
bool bool_or_true(const json& r, const char* key) {
  auto it = r.find(key);
  return it == r.end() || !it->is_boolean() || it->get<bool>();
}

using util::ascii_lower;

}  // namespace

// The first hint that fits decides: the LSL flag, a port beginning with "gen_", then a template or
// device name that says random. After that only the port is left: with one the source is Bt,
// without one Lsl.
SourceKind source_kind(const state::records::DeviceRecord& d) {
  // The transport the record names wins over any guess from its port.
  if (d.lsl) return SourceKind::Lsl;
  const json& record = d.raw;
  std::string port = util::json_text(record, "source_port", {.trim = true}).value_or("");
  if (port.size() >= 4 && port.starts_with("gen_")) return SourceKind::Syn;
  std::string tpl = util::json_text(record, "template_name")
                        .or_else([&] { return util::json_text(record, "template"); })
                        .value_or("");
  // A part is enough here, so a template "Random_8" counts, while the device fields below must be
  // exactly "random" or "synthetic" once trimmed and lowered.
  if (ascii_lower(tpl).find("random") != std::string::npos) return SourceKind::Syn;
  for (const char* key : {"device_type", "device", "model"}) {
    const std::string v = ascii_lower(util::json_text(record, key, {.trim = true}).value_or(""));
    if (v == "random" || v == "synthetic") return SourceKind::Syn;
  }
  return port.empty() ? SourceKind::Lsl : SourceKind::Bt;
}

// Wraps the record as the only device of a list, so it goes through the same parser and rules as
// the others. at(0) relies on the parser keeping that entry.
SourceKind source_kind(const json& record) {
  return source_kind(state::records::parse_devices({{"d", record}}).devices.at(0));
}

SourceStatus source_status(const json& record) {
  if (!record.is_object()) return SourceStatus::Streaming;
  // The connection is checked first: a record with is_connected false is Lost even if is_streaming
  // is true. is_streaming false alone gives Reconnecting.
  if (!bool_or_true(record, "is_connected")) return SourceStatus::Lost;
  return bool_or_true(record, "is_streaming") ? SourceStatus::Streaming : SourceStatus::Reconnecting;
}

std::vector<SourceRow> build_source_rows(const state::records::DeviceRecords& devices,
                                         const std::optional<std::string>& marker) {
  std::vector<SourceRow> rows;
  for (const auto& d : devices.devices) {
    // The app's own marker stream is no source of signals.
    if (marker && d.port == *marker) continue;
    const json& rec = d.raw;
    SourceRow r;
    r.name = d.display_name;
    // The label falls back in steps: the counted modality if its count is above zero, then a
    // "type" that is not blank, then "Signal".
    auto mc = device_meta::modality_counts(rec);
    if (mc && mc->second > 0) {
      r.modality = mc->first;
    } else if (std::string t = util::json_text(rec, "type").value_or(""); !util::trim(t).empty()) {
      r.modality = t;
    } else {
      r.modality = "Signal";
    }
    r.montage = device_meta::source_montage_label(rec);
    // A record the poller leaves out for its absurd channel claims counts no channels here either.
    if (rec.is_object() && !device_meta::claims_too_many_channels(rec)) {
      auto cc = rec.find("channels_count");
      auto ch = rec.find("channels");
      // A usable channels_count wins over the length of the channels array. A negative, fractional
      // or non-numeric one falls through to the array: -1 beside four channels gives 4. If neither
      // serves, the row keeps 0.
      if (cc != rec.end() && cc->is_number_unsigned()) {
        r.channels = cc->get<std::uint64_t>();
      } else if (cc != rec.end() && cc->is_number_integer() && cc->get<std::int64_t>() >= 0) {
        r.channels = static_cast<std::uint64_t>(cc->get<std::int64_t>());
      } else if (ch != rec.end() && ch->is_array() && ch->size() <= device_meta::kMaxChannels) {
        r.channels = ch->size();
      }
    }
    if (rec.is_object()) {
      auto sr = rec.find("srate");
      if (sr != rec.end() && sr->is_number()) r.srate = sr->get<double>();
    }
    r.kind = source_kind(d);
    r.status = source_status(rec);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.name < b.name; });
  return rows;
}

std::vector<SourceRow> build_source_rows(const json& devices_info) {
  return build_source_rows(state::records::parse_devices(devices_info), std::nullopt);
}

LiveSummary live_summary(const std::vector<SourceRow>& rows) {
  LiveSummary s;
  for (const auto& r : rows) {
    if (r.status == SourceStatus::Lost) continue;
    ++s.sources;
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    // Compares with the room left instead of adding first, because an unsigned sum would wrap to a
    // small number; a huge claim stops at the maximum.
    s.channels = r.channels > kAll - s.channels ? kAll : s.channels + r.channels;
    if (r.montage) {
      if (!s.montages.empty()) s.montages += ", ";
      s.montages += r.name + ": " + *r.montage;
    }
  }
  return s;
}

std::string row_text(const SourceRow& row) {
  // NaN or infinity would print as a word, so it becomes 0. The format rounds to whole hertz:
  // 249.6 shows as 250.
  double hz = std::isfinite(row.srate) ? row.srate : 0.0;
  std::string t = fmt::format("{} \u00B7 {} \u00B7 {} ch \u00B7 {:.0f} Hz", row.name, row.modality, row.channels, hz);
  if (row.montage) t += " \u00B7 " + *row.montage;
  return t;
}

// Negative time counts as zero. Hours are not wrapped at a day and may grow past two digits: 3725
// gives 01:02:05 and 360000 gives 100:00:00.
std::string elapsed_text(std::optional<std::int64_t> whole_secs) {
  if (!whole_secs) return "00:00:00";
  std::int64_t s = std::max<std::int64_t>(*whole_secs, 0);
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string header_text(bool recording, std::size_t live_sources, std::string_view elapsed,
                        std::optional<bool> waiting_start) {
  if (recording) {
    std::string t = fmt::format("{} sources - recording {}", std::max<std::size_t>(1, live_sources), elapsed);
    // An empty optional equals neither true nor false, so a plain `!waiting_start` would not do:
    // it would also hold when nothing is awaited.
    if (waiting_start == false) t += " - stopping\u2026";
    return t;
  }
  if (waiting_start == true) return fmt::format("{} sources ready - starting\u2026", live_sources);
  if (live_sources > 0) return fmt::format("{} sources ready - idle", live_sources);
  return "No sources connected - open Connect tab";
}

// Space and remaining time are judged apart and the worse one sets the level. 3 GiB free at 10 MiB
// a second lasts about 307 s: the space alone is Normal, but less than 600 s makes it Warning.
// Without a positive, finite rate only the space counts.
DiskLine disk_line(std::uint64_t f, std::optional<double> rate) {
  constexpr std::uint64_t kMiB = 1048576;
  DiskLine out;
  out.text = "Disk: " + state::free_space_text(f) + " free";
  std::optional<double> t;
  if (rate && std::isfinite(*rate) && *rate > 0) {
    t = std::max(static_cast<double>(f) / *rate, 0.0);
    out.text += " \u00B7 " + state::humanize_eta(state::rounded_eta_secs(*t));
  }
  if (f < 512 * kMiB || (t && *t < 120)) {
    out.level = DiskLevel::Error;
  } else if (f < 2048 * kMiB || (t && *t < 600)) {
    out.level = DiskLevel::Warning;
  }
  return out;
}

std::vector<std::string> problem_lines(const state::RecordingOutcome& o, bool recording) {
  std::vector<std::string> out;
  // The last command's verdict belongs on the card it is about: a stop's while recording, a start's after.
  if (const auto* v = o.verdict(!recording)) {
    const bool start = !recording;
    if (v->phase == state::CommandPhase::Refused)
      out.push_back((start ? "Recording did not start: " : "Recording did not stop: ") + v->words);
    else
      out.push_back(
          start ? fmt::format("Recording did not start: no answer came ({}) and the backend reports no "
                              "recording",
                              v->words)
                : fmt::format("Recording did not stop: no answer came ({}) and the backend still records", v->words));
  }
  // Takes its wording from the command's own start flag, not from `recording`, so a pending
  // command is told on either card.
  if (o.last && o.last->outcome.phase == state::CommandPhase::NotKnownYet)
    out.push_back(unanswered_line(o.last->start, o.last->outcome.words));
  if (o.link_lost)
    out.push_back(
        fmt::format("The link to the backend is lost: whether it still records into {} is not known "
                    "until it answers again.",
                    *o.link_lost));
  if (recording && o.not_written)
    out.push_back(
        fmt::format("Data is no longer being written to the recording file ({}). Stop the recording "
                    "and check the disk.",
                    *o.not_written));
  if (!recording && o.interrupted)
    out.push_back(
        fmt::format("The last recording was interrupted: the backend stopped without being asked (it "
                    "went offline or ended the recording). What it wrote is in {}",
                    *o.interrupted));
  if (o.file_lost) {
    const auto& [file, reason] = *o.file_lost;
    out.push_back(recording ? fmt::format("Recording file removed from disk ({}): {}. Nothing of this recording will "
                                          "be kept: stop it and check the recordings folder.",
                                          reason, file)
                            : fmt::format("The last recording was lost: its file was removed from disk while "
                                          "recording ({}): {}",
                                          reason, file));
  }
  return out;
}

std::string progress_line(bool start) {
  return start ? "Starting the recording\u2026" : "Stopping the recording\u2026";
}

std::string unanswered_line(bool start, std::string_view words) {
  return start ? fmt::format("No answer yet to the start ({}). Waiting for the backend to report whether it records.",
                             words)
               : fmt::format(
                     "No answer yet to the stop ({}). Waiting for the backend to report whether it still "
                     "records.",
                     words);
}

std::string recording_file_label(std::string_view recording_file) {
  std::string whole(recording_file);
  std::filesystem::path p(whole);
  std::string name = p.filename().string();
  // A path ending in a slash has no file name, so "/data/" is returned whole, while "/data/a.db"
  // gives "a.db".
  if (name.empty() || name == "." || name == ".." || !util::valid_utf8(name)) return whole;
  return name;
}

std::string masked_file_label(std::string_view file_name) {
  // subj-<id>_… / sub-<id>_… keep their shape without the participant id.
  std::string out;
  std::size_t pos = 0;
  // The bound includes size() so that an empty rest after a trailing separator still gets its
  // turn; substr at size() is valid and gives an empty part, which ends the loop.
  while (pos <= file_name.size()) {
    std::size_t us = file_name.find_first_of("_/", pos);
    std::string_view part = file_name.substr(pos, us == std::string_view::npos ? std::string_view::npos : us - pos);
    // The mask covers the part up to the next separator or the end: "subj-07_ses-1.db" becomes
    // "subj-*_ses-1.db", and "sub-07.bdf" becomes "sub-*".
    if (part.starts_with("subj-")) {
      out += "subj-*";
    } else if (part.starts_with("sub-")) {
      out += "sub-*";
    } else {
      out += part;
    }
    if (us == std::string_view::npos) break;
    out += file_name[us];
    pos = us + 1;
  }
  return out;
}

std::vector<std::string> view_state_lines(const ViewStateInput& in) {
  std::vector<std::string> lines;
  lines.push_back(in.recording
                      ? "recording: active (" + masked_file_label(recording_file_label(in.recording_file)) + ")"
                      : std::string("recording: idle"));
  std::string task(util::trim(in.task));
  // The subject is told only as set or empty; session, task and run appear as typed, without outer
  // blanks.
  lines.push_back(fmt::format("subject: {}, session: {}, task: {}, run: {}",
                              util::trim(in.subject).empty() ? "(empty)" : "(set)", util::trim(in.session),
                              task.empty() ? "(none)" : task, util::trim(in.run)));
  lines.push_back(fmt::format("sources: {} connected device(s), {} channels", in.live.sources, in.live.channels));
  if (!in.live.montages.empty()) lines.push_back("montages: " + in.live.montages);
  return lines;
}

}  // namespace plexa::ui::views::record::parts::logic::status
