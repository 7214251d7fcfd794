/*
 * Works out what the Convert page shows and sends, without drawing anything. A scan result passes
 * from scanned through mark_recording into files, and reconcile_selection then fits the ticks to
 * it, so the two must run in that order. Changes are noticed by comparing list pointers and
 * remembered keys, which keeps the work done in an ordinary frame small. The text functions all
 * take the same status and error, so the header, the status line and the lines for the backend
 * agree.
 */
#include "ui/views/convert/model.hpp"

#include "paths/paths.hpp"
#include "ui/views/convert/validation.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace plexa::ui::views::convert::model {

namespace fs = std::filesystem;

ConvertUiState ConvertUiState::make_default() {
  ConvertUiState s;
  s.input_dir = paths::to_lossy_string(paths::default_recordings_dir());
  // Input and output start out as the same folder.
  s.output_dir = s.input_dir;
  return s;
}

scan::ConvertQuery ConvertUiState::query() const {
  // Cleans directory and pattern with the same functions as start_command, so the list on screen
  // and the command sent rest on the same values.
  return {validation::resolved_dir(input_dir), validation::normalized_pattern(pattern), include_db, include_bdf};
}

bool note_frame(ConvertUiState& s, Clock::time_point now) {
  // Away means the first frame ever or a gap of more than 800 milliseconds; 800 exactly is not. A
  // clock that went backwards does not count as away.
  bool away = !s.last_seen || (now >= *s.last_seen && now - *s.last_seen > std::chrono::milliseconds(800));
  if (away) {
    // Without a key the next comparison in show differs, so the page describes itself to the
    // backend again.
    s.view_key.reset();
    s.scan.force_rescan();
  }
  s.last_seen = now;
  return away;
}

std::vector<std::string> target_formats(const std::vector<std::string>& formats) {
  std::vector<std::string> out;
  for (const auto& f : formats) {
    if (f != "Corvana_db") out.push_back(f);
  }
  return out;
}

void default_target(std::string& to_format, const std::vector<std::string>& targets) {
  // This name counts as no choice, matching target_formats, which never offers it. With no targets
  // at all the value stays as it is.
  if (!to_format.empty() && to_format != "Corvana_db") return;
  for (const auto& t : targets) {
    // Case is ignored but the backend's spelling is stored: from "BIDS" and "FIFF" the pick is
    // "FIFF", not the first entry.
    if (util::ascii_iequals(t, "fiff")) {
      to_format = t;
      return;
    }
  }
  if (!targets.empty()) to_format = targets.front();
}

std::string format_display(std::string_view name) { return name == "fiff" ? "fif" : std::string(name); }

std::set<std::string> convertible_paths(const std::vector<scan::ConvertFileEntry>& files) {
  std::set<std::string> p;
  for (const auto& f : files)
    if (f.convertible()) p.insert(f.path);
  return p;
}

void select_all(ConvertUiState& s) {
  for (const auto& f : *s.files)
    if (f.convertible()) s.selected.insert(f.path);
}

void reconcile_selection(ConvertUiState& s) {
  // Equal pointers mean this list was already dealt with, so ticks made since then are left alone.
  if (s.files == s.files_base) return;
  std::set<std::string> p = convertible_paths(*s.files);
  std::erase_if(s.selected, [&](const std::string& x) { return !p.contains(x); });
  // Two sets of equal size are the same when each known path is still present, so the loop need
  // not look the other way round.
  bool changed = p.size() != s.known_paths.size();
  for (const auto& k : s.known_paths) {
    if (changed) break;
    if (!p.contains(k)) changed = true;
  }
  if (changed) {
    // Paths new to the list are ticked; un-ticks of paths already known are kept.
    for (const auto& x : p) {
      // With a and b known, only a ticked, and c new in the list, c gets ticked and b stays
      // un-ticked. A path that vanished is forgotten and is ticked again if it returns.
      if (!s.known_paths.contains(x)) s.selected.insert(x);
    }
    s.known_paths = std::move(p);
  }
  s.files_base = s.files;
}

void mark_recording(ConvertUiState& s, const std::string& recording_file) {
  // Runs again only for a new scan result or another recording file, so files keeps its pointer in
  // between.
  if (!s.scanned || (s.scanned == s.marked_from && recording_file == s.marked_for)) return;
  s.marked_from = s.scanned;
  s.marked_for = recording_file;
  std::shared_ptr<std::vector<scan::ConvertFileEntry>> marked;
  if (!recording_file.empty()) {
    // Compared as normalised text without asking the disk, so "a/./b" matches "a/b".
    const fs::path rec = fs::path(recording_file).lexically_normal();
    for (std::size_t i = 0; i < s.scanned->size(); ++i) {
      const auto& f = (*s.scanned)[i];
      if (!f.convertible() || fs::path(f.path).lexically_normal() != rec) continue;
      // The list is copied at the first match and scanned stays unmarked, which is what lets the
      // file come back as convertible when the recording ends.
      if (!marked) marked = std::make_shared<std::vector<scan::ConvertFileEntry>>(*s.scanned);
      (*marked)[i].not_convertible = kBeingRecorded;
    }
  }
  // Either way a changed pointer makes reconcile_selection run: it drops the recorded file's tick,
  // and ticks the file as new once the mark is gone.
  s.files = marked ? FileList(std::move(marked)) : s.scanned;
}

void refresh_validation(ConvertUiState& s) {
  std::string in(util::trim(s.input_dir)), out(util::trim(s.output_dir));
  // The directory is checked only when its trimmed text changes, not in each frame; until then the
  // last result stands.
  if (s.validation.input_key != in) {
    s.validation.input_key = in;
    s.validation.input_error = validation::check_input_dir(in);
  }
  if (s.validation.output_key != out) {
    s.validation.output_key = out;
    s.validation.output_error = validation::check_output_dir(out);
  }
}

bool convert_allowed(const ConvertUiState& s, bool connected, bool running) {
  return connected && !running && !s.validation.input_error && !s.validation.output_error && !s.selected.empty() &&
         !util::trim(s.to_format).empty();
}

bool info_due(const ConvertUiState& s, Clock::time_point now) {
  // Strictly more than five seconds; with no request yet it is due at once. The caller stores the
  // time.
  return !s.last_info_request || now - *s.last_info_request > std::chrono::seconds(5);
}

bool status_due(const ConvertUiState& s, Clock::time_point now) {
  return !s.last_status_request || now - *s.last_status_request > std::chrono::milliseconds(750);
}

std::optional<std::string> effective_error(const state::ConvertStatus& st,
                                           const std::optional<std::string>& start_error) {
  // While a conversion runs, an earlier failed start no longer matters and only the status's own
  // error counts.
  if (!st.running && start_error) return start_error;
  return st.error;
}

std::string header_text(const ConvertUiState& s, const state::ConvertStatus& st,
                        const std::optional<std::string>& error) {
  if (st.running) {
    return fmt::format("Converting {} of {} files ({}%)", st.completed_files, st.total_files, st.progress_percent);
  }
  if (error) return "Conversion error: " + *error;
  return fmt::format("{} selected - {} visible", s.selected.size(), s.files->size());
}

std::string status_line(const state::ConvertStatus& st, const std::optional<std::string>& error,
                        const std::optional<std::string>& notice) {
  // A notice such as "Cancel requested" comes third, so it shows only when the backend has given
  // neither an error nor a message.
  if (error) return *error;
  if (st.message) return *st.message;
  if (notice) return *notice;
  return "Idle";
}

std::string cut_status(std::string_view text) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++chars) {
    // Reached only with text left over: 320 characters pass unchanged, 321 become 320 and an
    // ellipsis. Whole characters are counted, so none is split.
    if (chars == 320) return std::string(text.substr(0, i)) + "\u2026";
    char32_t c;
    i += util::decode_utf8(text, i, c);
  }
  return std::string(text);
}

std::string target_label(const std::string& to_format) {
  return to_format.empty() ? std::string("No backend formats") : format_display(to_format);
}

const char* line_freq_label(const std::optional<std::uint32_t>& hz) {
  // Expects 50 or 60 when set, the values the page's combo writes.
  return !hz ? "Unknown" : *hz == 60 ? "60 Hz" : "50 Hz";
}

bool bids_root_holds_sources(const ConvertUiState& s) {
  const std::string out = validation::resolved_dir(s.output_dir);
  return !out.empty() && out == validation::resolved_dir(s.input_dir);
}

StatusView status_view(const ConvertUiState& s, const state::ConvertStatus& st, const std::optional<std::string>& error,
                       const std::optional<state::CommandOutcome>& start) {
  StatusView v;
  // 37 percent becomes 0.37; anything above 100 fills the bar and no more.
  v.progress = std::clamp(static_cast<float>(st.progress_percent) / 100.f, 0.f, 1.f);
  const auto pending = start_line(start);
  // While nothing runs, the text of a pending start goes before error, message and notice; once
  // running, the status speaks.
  v.line = pending && !st.running ? *pending : status_line(st, error, s.notice);
  v.shown = cut_status(v.line);
  v.tone = error ? StatusView::Tone::Error : st.running ? StatusView::Tone::Running : StatusView::Tone::Plain;
  return v;
}

state::UiCommand::ConvertStart start_command(const ConvertUiState& s) {
  state::UiCommand::ConvertStart c;
  c.input_dir = validation::resolved_dir(s.input_dir);
  c.output_dir = validation::resolved_dir(s.output_dir);
  c.pattern = validation::normalized_pattern(s.pattern);
  c.include_db = s.include_db;
  c.include_bdf = s.include_bdf;
  // A path text that is not a file's own (a listed unconvertible file) is never sent.
  std::set<std::string> refused;
  // Two passes, so the order of the list does not matter: first every unconvertible path is
  // refused, then those that a convertible entry also has are let through again.
  for (const auto& f : *s.files)
    if (!f.convertible()) refused.insert(f.path);
  for (const auto& f : *s.files)
    if (f.convertible()) refused.erase(f.path);  // that text is another file's own path
  for (const auto& p : s.selected)               // std::set keeps byte order
    if (!refused.contains(p)) c.selected_files.push_back(p);
  c.to_format = s.to_format;
  c.synchronize_start_time = s.synchronize_start_time;
  c.bids_task = std::string(util::trim(s.bids_task));
  c.bids_line_freq = s.bids_line_freq;
  return c;
}

std::optional<std::string> start_line(const std::optional<state::CommandOutcome>& start) {
  if (!start) return std::nullopt;
  switch (start->phase) {
    case state::CommandPhase::Sent:
    case state::CommandPhase::Answered: return "Starting the conversion\u2026";
    case state::CommandPhase::NotKnownYet:
      return fmt::format(
          "No answer yet to the conversion start ({}). Waiting for the backend's status to show "
          "whether it runs.",
          start->words);
    case state::CommandPhase::NoEffect:
      return fmt::format("Conversion did not start: no answer came ({}) and the backend reports no conversion",
                         start->words);
    // With the outcome settled there is no pending text, and status_line takes over.
    case state::CommandPhase::Confirmed:
    case state::CommandPhase::Refused: break;
  }
  return std::nullopt;
}

bool start_open(const std::optional<state::CommandOutcome>& start) { return start && start->open(); }

ConvertViewKey view_key(const ConvertUiState& s, const state::ConvertStatus& st,
                        const std::optional<std::string>& error) {
  // Must hold everything view_state_lines reads, or a change there would not be sent. The
  // selection counts by its size only, as the lines show no names, and the list by its pointer.
  return {s.to_format,       s.bids_task,        s.pattern,           error,
          st.message,        s.notice,           s.bids_line_freq,    s.files.get(),
          s.selected.size(), st.completed_files, st.progress_percent, s.include_db,
          s.include_bdf,     st.running};
}

std::vector<std::string> view_state_lines(const ConvertUiState& s, const state::ConvertStatus& st,
                                          const std::optional<std::string>& error) {
  std::vector<std::string> lines;
  lines.push_back("target format: " + (s.to_format.empty() ? std::string("(none)") : s.to_format));
  if (s.to_format == "BIDS") {
    std::string task(util::trim(s.bids_task));
    lines.push_back("bids: task for files without one: " + (task.empty() ? std::string("(none)") : task) +
                    ", power line: " + (s.bids_line_freq ? fmt::format("{} Hz", *s.bids_line_freq) : "Unknown"));
  }
  lines.push_back(fmt::format("files: {} selected of {}", s.selected.size(), s.files->size()));
  std::string kinds;
  if (s.include_db) kinds = "db";
  // Both ticked gives "db+bdf", neither gives an empty text.
  if (s.include_bdf) kinds += kinds.empty() ? "bdf" : "+bdf";
  lines.push_back(fmt::format("filter: \"{}\" ({})", s.pattern, kinds));
  if (st.running) {
    lines.push_back(fmt::format("converting: {}%", st.progress_percent));
  } else if (st.completed_files != 0) {
    lines.push_back(fmt::format("converted: {} files", st.completed_files));
  }
  // The same order as in status_line, but with nothing to tell no status line is added.
  if (error) {
    lines.push_back("status: " + *error);
  } else if (st.message) {
    lines.push_back("status: " + *st.message);
  } else if (s.notice) {
    lines.push_back("status: " + *s.notice);
  }
  return lines;
}

}  // namespace plexa::ui::views::convert::model
