/*
 * Finds the .bdf and .db files under a folder and lets a view run that walk without blocking. step
 * decides when a query may start and gives it a new generation number; the queued walk puts its
 * outcome into the slot, and intake empties the slot and accepts only the latest generation. The
 * slot is the one thing shared with the worker and has its own mutex; the scheduler's other fields
 * have no lock, so its methods must be called from one thread.
 */
#include "ui/views/convert/scan.hpp"

#include "device_meta/device_meta.hpp"
#include "paths/paths.hpp"
#include "ui/views/convert/validation.hpp"
#include "platform/worker_pool.hpp"
#include "paths/walk.hpp"
#include "util/text.hpp"

#include <tavrin/io/db/summary.hpp>

#include <algorithm>

namespace plexa::ui::views::convert::scan {

namespace fs = std::filesystem;

namespace {

// Gives a label only when the summary lists exactly one device and that device has a montage;
// otherwise none. The error_code overload makes a failed file check count as "not a regular file"
// instead of throwing.
std::optional<std::string> montage_of(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  auto s = tavrin::io::db::summary::read_summary(p.string());
  if (!s || s->devices.size() != 1 || !s->devices[0].montage) return std::nullopt;
  const auto& m = *s->devices[0].montage;
  std::optional<std::string_view> tpl, ref;
  if (m.template_) tpl = *m.template_;
  if (m.reference) ref = *m.reference;
  return device_meta::montage_label(m.template_name, tpl, ref);
}

}  // namespace

ScanOutcome scan_with_caps(std::string_view input_dir, std::string_view pattern, bool include_db, bool include_bdf) {
  ScanOutcome out;
  std::string_view root_text = util::trim(input_dir);
  // With both kinds switched off or a blank folder the result is empty and not truncated, and no
  // folder is read.
  if ((!include_db && !include_bdf) || root_text.empty()) return out;
  namespace walk = paths::walk;
  walk::walk(fs::path{std::string(root_text)}, kDepthCap, [&](const walk::Entry& e) {
    using Kind = walk::Entry::Kind;
    if (e.kind == Kind::TooDeep) out.truncated = true;
    if (e.kind != Kind::File) return walk::Next::Go;
    std::string name = e.path.filename().string();
    auto dot = name.rfind('.');
    // ".bdf" has its only dot at 0 and counts as having no extension; "a.b.bdf" yields "bdf".
    if (dot == std::string::npos || dot == 0) return walk::Next::Go;
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || !util::valid_utf8(ext)) return walk::Next::Go;
    const char* kind = nullptr;
    if (include_bdf && util::ascii_iequals(ext, "bdf")) {
      kind = "BDF";
    } else if (include_db && util::ascii_iequals(ext, "db")) {
      kind = "Corvana_db";
    } else {
      return walk::Next::Go;
    }
    if (!util::valid_utf8(name)) return walk::Next::Go;
    if (pattern != "*" && !validation::glob_match(name, pattern)) return walk::Next::Go;
    // Claimed after the name filters, so a link whose name does not match cannot use up the file
    // for a link whose name does.
    if (!e.claim()) return walk::Next::Go;
    // Tested only when one more match turns up: exactly 10000 files is a complete list, the
    // 10001st marks it truncated and ends the walk.
    if (out.files.size() >= kFileCap) {
      out.truncated = true;
      return walk::Next::Stop;
    }
    ConvertFileEntry f;
    if (e.info) f.modified = e.info->modified;
    f.path = paths::to_lossy_string(e.path);
    // The text shown for such a path is not the file's own: sent, it would name another file or none.
    if (!util::valid_utf8(e.path.native())) f.not_convertible = std::string(kNotUtf8Reason);
    f.name = std::move(name);
    f.kind = kind;
    if (f.kind == "Corvana_db") {
      f.montage = montage_of(e.path);
      f.end_in_log = paths::log_beside(e.path);
    }
    out.files.push_back(std::move(f));
    return walk::Next::Go;
  });
  // Newest first, files without a time last; ties keep the order of the walk.
  std::stable_sort(out.files.begin(), out.files.end(), [](const ConvertFileEntry& a, const ConvertFileEntry& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  return out;
}

void hand_over(const Slot& slot, std::uint64_t generation, ScanOutcome outcome) {
  std::lock_guard lock(slot->first);
  if (slot->second && slot->second->first >= generation) return;
  slot->second = std::make_pair(generation, std::move(outcome));
}

// Meant to be called repeatedly with the present query. The first query, or one where only the two
// kind switches differ, starts at once; a changed folder or pattern must stay the same for 300 ms.
// Typing "/da" at 0 ms and "/data" at 100 ms restarts the wait, so the scan starts at the first
// step from 400 ms on.
bool ScanScheduler::step(const ConvertQuery& q, Clock::time_point now, const Starter& start) {
  bool immediate = !current || (current->input_dir == q.input_dir && current->pattern == q.pattern);
  if (current && q == *current) {
    pending.reset();
    return false;
  }
  if (retry_at && now < *retry_at) return false;
  retry_at.reset();
  bool go = false;
  if (pending && pending->first == q) {
    go = immediate || now - pending->second >= std::chrono::milliseconds(300);
  } else {
    pending = std::make_pair(q, now);
    go = immediate;
  }
  if (!go) return false;
  pending.reset();
  current = q;
  ++generation;
  if (start(q, slot, generation)) {
    scanning = true;
    start_failed = false;
    return true;
  }
  // Not queued: shown as "scan failed"; the same query is tried again after the debounce.
  current.reset();
  // The generation stays raised, so a scan started earlier can no longer be accepted.
  retry_at = now + std::chrono::seconds(2);
  scanning = false;
  start_failed = true;
  return false;
}

std::optional<std::shared_ptr<const ScanOutcome>> ScanScheduler::intake() {
  std::optional<std::pair<std::uint64_t, ScanOutcome>> got;
  {
    std::lock_guard lock(slot->first);
    got = std::move(slot->second);
    // A moved-from optional still holds a value, so without the reset the same generation would be
    // taken twice.
    slot->second.reset();
  }
  if (!got || got->first != generation) return std::nullopt;
  scanning = false;
  return std::make_shared<const ScanOutcome>(std::move(got->second));
}

std::optional<std::chrono::milliseconds> ScanScheduler::repaint_after(Clock::time_point now) const {
  // Rounded up, so the repaint does not come before step would accept the retry: 0.4 ms left
  // becomes 1 ms.
  if (retry_at) return std::chrono::ceil<std::chrono::milliseconds>(std::max(*retry_at - now, Clock::duration(0)));
  if (!pending) return std::nullopt;
  auto left =
      std::chrono::milliseconds(300) - std::chrono::duration_cast<std::chrono::milliseconds>(now - pending->second);
  return std::max(left, std::chrono::milliseconds(0));
}

bool start_on_pool(ConvertQuery query, Slot slot, std::uint64_t generation, std::function<void()> repaint) {
  return platform::convert_scan_pool().submit([query = std::move(query), slot = std::move(slot), generation,
                                               repaint = std::move(repaint)] {
    // The outcome is stored before the repaint, so the frame it wakes finds it in the slot.
    hand_over(slot, generation, scan_with_caps(query.input_dir, query.pattern, query.include_db, query.include_bdf));
    if (repaint) repaint();
  });
}

}  // namespace plexa::ui::views::convert::scan
