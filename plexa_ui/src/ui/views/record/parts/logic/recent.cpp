/*
 * Finds the newest recordings below a root folder and shapes them for display. walk_recent
 * collects files by name and cuts the list to the newest, add_summaries then opens the databases
 * left in it, and group and meta_line turn entries into headings and text. run_scan does the scan
 * and leaves its list in a mutex-guarded slot, where RecentsScanState::step picks it up on a later
 * call, provided its generation number is still the current one.
 */
#include "ui/views/record/parts/logic/recent.hpp"

#include "device_meta/device_meta.hpp"
#include "platform/worker_pool.hpp"
#include "paths/walk.hpp"
#include "util/text.hpp"

#include <tavrin/io/db/summary.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace plexa::ui::views::record::parts::logic::recent {

namespace fs = std::filesystem;

namespace {

// The file clock's own zero is left to the implementation and may lie in the future, which would
// sort as newest. Converting the system clock's zero gives 1970.
fs::file_time_type unix_epoch() { return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{}); }

using util::ascii_lower;

bool is_db_extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "db") == 0;
}

}  // namespace

std::vector<RecentRecording> walk_recent(const fs::path& root) {
  std::vector<RecentRecording> found;
  std::size_t entries = 0;
  paths::walk::walk(root, kMaxDepth, [&](const paths::walk::Entry& e) {
    // Folders and other files count too. Entry 10000 is still handled, the next one ends the walk,
    // and what was found until then is still returned.
    if (++entries > kEntryCap) return paths::walk::Next::Stop;
    if (e.kind != paths::walk::Entry::Kind::File) return paths::walk::Next::Go;
    std::string name = e.path.filename().string();
    if (name.size() < 3 || !util::valid_utf8(name)) return paths::walk::Next::Go;
    std::optional<naming::ParsedRecordingName> parsed;
    if (name.ends_with(".db")) {
      parsed = naming::parse_db_name(name);
    } else if (name.size() >= 8 && name.ends_with(".bdf") && name.starts_with("sub-")) {
      parsed = naming::parse_bdf_name(name);
    }
    if (!parsed || !e.claim()) return paths::walk::Next::Go;
    RecentRecording r;
    r.path = e.path;
    r.file_name = std::move(name);
    r.parsed = std::move(*parsed);
    // Without file info the entry is dated 1970, which sorts it towards the end, and regular_file
    // is false, so it is not opened later.
    r.modified = e.info ? e.info->modified : unix_epoch();
    r.regular_file = e.info && e.info->regular;
    r.stamp.modified = r.modified;
    if (e.info) r.stamp.size = e.info->size;
    found.push_back(std::move(r));
    return paths::walk::Next::Go;
  });
  // Sorting has to come before the cut, so that the 50 kept are the newest; equal times keep the
  // walk's order.
  std::stable_sort(found.begin(), found.end(),
                   [](const RecentRecording& a, const RecentRecording& b) { return a.modified > b.modified; });
  if (found.size() > kKeep) found.resize(kKeep);
  // The backend writes in WAL mode: its rows sit in the -wal file while the database file keeps its time.
  for (auto& r : found) {
    // Done after the cut, so at most 50 entries are looked at. It changes the stamp and not
    // r.modified, so the order holds.
    if (r.regular_file && is_db_extension(r.file_name)) integrity::add_wal(r.stamp, r.path);
  }
  return found;
}

RecentSummary summarize(const tavrin::io::db::summary::RecordingSummary& s) {
  RecentSummary out;
  out.duration_secs = s.duration_secs();
  out.signal_channels = s.total_signal_channels();
  // Model and montage are given only for exactly one device; two give "2 devices" and no montage,
  // and none leaves both labels unset.
  if (s.devices.size() == 1) {
    out.device_label = s.devices[0].model;
    if (const auto& m = s.devices[0].montage) {
      std::optional<std::string_view> tpl, ref;
      if (m->template_) tpl = *m->template_;
      if (m->reference) ref = *m->reference;
      out.montage_label = device_meta::montage_label(m->template_name, tpl, ref);
    }
  } else if (s.devices.size() > 1) {
    out.device_label = fmt::format("{} devices", s.devices.size());
  }
  return out;
}

void add_summaries(std::vector<RecentRecording>& list) {
  for (auto& r : list) {
    if (!r.regular_file || !is_db_extension(r.file_name)) continue;
    // Re-checked right before the open: a FIFO swapped in would block the reader forever.
    std::error_code ec;
    if (!fs::is_regular_file(r.path, ec)) continue;
    auto s = tavrin::io::db::summary::read_summary(r.path.string());
    if (s) r.summary = summarize(*s);
  }
}

std::vector<RecentRecording> scan_recent_recordings_capped(const fs::path& root) {
  auto list = walk_recent(root);
  add_summaries(list);
  return list;
}

// A blank query matches everything. Otherwise a part of the file name, subject or task is enough,
// so " P0" finds subject "p01"; only ASCII letters ignore case.
bool matches_search(const RecentRecording& r, std::string_view query) {
  std::string q = ascii_lower(util::trim(query));
  if (q.empty()) return true;
  return ascii_lower(r.file_name).find(q) != std::string::npos ||
         ascii_lower(r.parsed.subject).find(q) != std::string::npos ||
         ascii_lower(r.parsed.task).find(q) != std::string::npos;
}

bool end_in_log(const RecentRecording& r, std::string_view recording) {
  if (!r.regular_file || !r.stamp.wal_size || *r.stamp.wal_size == 0) return false;
  return recording.empty() || r.path.string() != recording;
}

// The result points into `list`, which must outlive it and not grow or be reordered meanwhile.
// Groups stand in order of first match: subjects A, B, A give A with count 2, then B with 1.
std::vector<SubjectGroup> group(const std::vector<RecentRecording>& list, std::string_view query) {
  std::vector<SubjectGroup> out;
  for (const auto& r : list) {
    if (!matches_search(r, query)) continue;
    auto g = std::find_if(out.begin(), out.end(), [&](const SubjectGroup& x) { return x.subject == r.parsed.subject; });
    if (g == out.end()) {
      out.push_back({r.parsed.subject, 0, {}});
      g = out.end() - 1;
    }
    ++g->count;
    auto s = std::find_if(g->sessions.begin(), g->sessions.end(),
                          [&](const SessionGroup& x) { return x.session == r.parsed.session; });
    if (s == g->sessions.end()) {
      g->sessions.push_back({r.parsed.session, {}});
      s = g->sessions.end() - 1;
    }
    s->runs.push_back(&r);
  }
  return out;
}

std::string subject_header(const SubjectGroup& g) {
  return fmt::format("Subject {} \u00B7 {} recording{}", g.subject, g.count, g.count == 1 ? "" : "s");
}

std::string meta_line(const std::optional<RecentSummary>& s, std::string_view age) {
  if (!s) return fmt::format("--:-- - -- ch - {}", age);
  std::string d = naming::duration_text(s->duration_secs);
  if (s->montage_label) {
    return fmt::format("{} \u00B7 {} ch \u00B7 {} \u00B7 {} \u00B7 {}", d, s->signal_channels, s->device_label,
                       *s->montage_label, age);
  }
  if (!s->device_label.empty()) return fmt::format("{} - {} ch - {} - {}", d, s->signal_channels, s->device_label, age);
  return fmt::format("{} - {} ch - {}", d, s->signal_channels, age);
}

std::string age_of(fs::file_time_type modified, fs::file_time_type now) {
  auto e = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  return naming::age_text(e);
}

RecentsScanState::Step RecentsScanState::step(std::string_view root, bool force, Clock::time_point now,
                                              std::vector<RecentRecording>& list, const Starter& start) {
  Step out;
  {
    std::optional<data::RecentsScanOutcome> got;
    {
      std::lock_guard lock(slot->first);
      got = std::move(slot->second);
      // A moved-from optional still counts as filled, so without this reset the next call would
      // take an emptied list.
      slot->second.reset();
    }
    if (got && got->generation == generation) {
      list = std::move(got->recordings);
      running = false;
      out.took_result = true;
    }
  }
  if (root != last_root) {
    last_root = std::string(root);
    // Each change of root moves the deadline: changes at 0, 100 and 200 ms lead to one scan at 500
    // ms.
    due = now + std::chrono::milliseconds(300);
  }
  bool go = force;
  if (!go && due) {
    if (now >= *due) {
      go = true;
    } else {
      // Rounded up, since a repaint before the deadline would start nothing: 0.4 ms left asks for
      // 1 ms, not 0.
      out.repaint_after = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    }
  }
  if (!go) return out;
  due.reset();
  // Raising the number also disowns a scan still running: its list no longer matches and is
  // dropped above.
  ++generation;
  if (start(std::string(root), slot, generation)) {
    running = true;
    start_failed = false;
    out.started = true;
  } else {
    // Reported in the column; tried again after the debounce.
    running = false;
    start_failed = true;
    due = now + std::chrono::seconds(2);
    out.repaint_after = std::chrono::seconds(2);
  }
  return out;
}

void run_scan(const std::string& root, const data::RecentsSlot& slot, std::uint64_t generation) {
  auto list = scan_recent_recordings_capped(fs::path(root));
  std::lock_guard lock(slot->first);
  // Scans can finish out of order: with generation 5 waiting, a late 4 is discarded, while 6
  // replaces it.
  if (!slot->second || slot->second->generation <= generation) {
    slot->second = data::RecentsScanOutcome{std::move(list), generation};
  }
}

bool start_on_pool(std::string root, data::RecentsSlot slot, std::uint64_t generation, std::function<void()> repaint) {
  return platform::recent_scan_pool().submit(
      [root = std::move(root), slot = std::move(slot), generation, repaint = std::move(repaint)] {
        run_scan(root, slot, generation);
        // Comes after the list is stored, so the frame it asks for can pick it up.
        if (repaint) repaint();
      });
}

}  // namespace plexa::ui::views::record::parts::logic::recent
