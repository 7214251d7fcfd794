/*
 * Turns the form's text into the names a recording will get, and file names found on disk back
 * into fields. The validators give the message to show, while the preview puts 1 in place of a
 * number it cannot use, so it has names to show while the user is still typing. Number fields go
 * through one strict 32-bit parser on both ways. The directory checks look at the disk; the rest
 * works on text and numbers alone.
 */
#include "ui/views/record/parts/logic/naming.hpp"

#include "paths/paths.hpp"
#include "tavrin/util/num.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <system_error>

namespace plexa::ui::views::record::parts::logic::naming {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// The first check that fails picks the message: "1 2" is told about spaces, "1a" that it must be
// numeric, "0" that it is too small.
std::optional<std::string> validate_numeric_id(std::string_view value, std::string_view field_name) {
  std::string_view t = util::trim(value);
  if (t.empty()) return fmt::format("{} is required", field_name);
  for (std::size_t i = 0; i < t.size();) {
    char32_t c;
    std::size_t n = util::decode_utf8(t, i, c);
    if (util::is_unicode_whitespace(c) || c == U'/' || c == U'\\') {
      return fmt::format("{} must not contain spaces or separators", field_name);
    }
    i += n;
  }
  // Keeps out the sign that parse_i32 would accept, so "+7" is refused here although validate_run
  // takes it.
  for (char c : t) {
    if (c < '0' || c > '9') return fmt::format("{} must be numeric", field_name);
  }
  // Only digits are left by now, so this catches zero and numbers too large for 32 bits.
  auto v = parse_i32(t);
  if (!v || *v < 1) return fmt::format("{} must be an integer >= 1", field_name);
  return std::nullopt;
}

std::optional<std::string> validate_run(std::string_view value) {
  auto v = parse_i32(util::trim(value));
  if (!v || *v < 1) return std::string("Run must be an integer >= 1");
  return std::nullopt;
}

// A run of separators becomes one dash, and dashes at the ends are dropped: " Eyes_Open / 2 "
// gives "eyes-open-2". Text made of separators alone gives an empty string, which preview replaces
// with its default.
std::string sanitize_task_for_save(std::string_view task) {
  std::string_view t = util::trim(task);
  std::string out;
  bool in_sep = false;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c;
    std::size_t n = util::decode_utf8(t, i, c);
    // "_" separates the fields of the file name, so the task turns it into a dash like a space.
    bool sep = util::is_unicode_whitespace(c) || c == U'-' || c == U'_' || c == U'/' || c == U'\\';
    if (sep) {
      if (!in_sep) out += '-';
    } else if (c >= U'A' && c <= U'Z') {
      // Only ASCII capitals are lowered; other characters are copied byte for byte.
      out += static_cast<char>(c - U'A' + U'a');
    } else {
      out.append(t.substr(i, n));
    }
    in_sep = sep;
    i += n;
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// Does not trim; callers with typed text do that first, as a space makes it fail.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping here keeps the 64-bit value from overflowing however long the text is. 2147483648
    // itself passes, because with a minus sign it is the smallest valid value; without one the
    // range check below refuses it.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

std::int32_t preview_number(std::string_view text) {
  auto v = parse_i32(util::trim(text));
  return v && *v >= 1 ? *v : 1;
}

// The subject is padded in the folder but not in the file name. Three digits are a minimum, so
// 1234 is written in full.
Preview preview(std::string_view subject, std::string_view session, std::string_view task, std::string_view run,
                std::string_view empty_task) {
  std::int32_t sub = preview_number(subject), ses = preview_number(session), r = preview_number(run);
  std::string saved = sanitize_task_for_save(task);
  if (saved.empty()) saved = std::string(empty_task);
  return {fmt::format("sub-{:03}/ses-{:03}", sub, ses),
          fmt::format("subj-{}_ses-S{:03}_task-{}_run-{:03}_YYYYMMDD_HHMMSS_eeg.db", sub, ses, saved, r)};
}

// Trims and expands just as check_directory does, so the folder checked is the one passed on.
std::string resolved_directory(std::string_view typed) { return paths::expand_home(util::trim(typed)).string(); }

// Lengths are in bytes, so an accented letter in the task counts more than once. The date and time
// count as the placeholder's 15 characters.
std::optional<std::string> check_name_length(std::string_view root, const Preview& names) {
  if (names.file.size() > paths::kNameMax)
    return fmt::format("File name too long: {} bytes, the file system holds at most {}. Shorten the task.",
                       names.file.size(), paths::kNameMax);
  // Each folder of the directory is a name too.
  if (auto p = paths::folder_name_problem(fs::path(std::string(root)))) return p;
  // The two extra bytes are the slashes: a root of 20, "sub-007/ses-001" with 15 and a file name
  // of 56 make 93.
  return paths::path_length_problem(root.size() + 1 + names.folder.size() + 1 + names.file.size());
}

DirectoryCheck check_directory(std::string_view typed) {
  std::string_view t = util::trim(typed);
  if (t.empty()) return {"Directory is required", false};
  const fs::path root = paths::expand_home(t);
  // The backend runs elsewhere: a relative path would be read against its working folder, not ours.
  if (!root.is_absolute()) return {"Directory must be a full path, starting with / or ~/", false};
  using K = paths::FolderAccess::Kind;
  // A missing folder is no error in itself: it comes back as "will be created" unless writing is
  // known to be refused.
  auto a = paths::folder_access(root);
  switch (a.kind) {
    case K::Directory: return {};
    case K::NotDirectory: return {"Path exists but is not a directory", false};
    case K::Missing:
      // Unknown access (the question failed) is let through: the backend has the last word.
      if (a.may_write == false) return {"No write permission in parent directory", false};
      return {std::nullopt, true};
    case K::NoAncestor: break;
  }
  return {"Directory path is not creatable", false};
}

// Reads the parts between underscores in whatever order they come and skips those it does not
// know. Subject and run are required, a session that is absent or unreadable becomes 1. The first
// subject counts, but the last task does.
std::optional<ParsedRecordingName> parse_db_name(std::string_view name) {
  if (name.size() < 3 || name.substr(name.size() - 3) != ".db") return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 3);
  std::optional<std::string> subject;
  std::string task;
  std::optional<std::int32_t> session, run;
  std::size_t pos = 0;
  for (;;) {
    std::size_t us = stem.find('_', pos);
    std::string_view part = stem.substr(pos, us == std::string_view::npos ? std::string_view::npos : us - pos);
    if (!subject && starts_with(part, "subj-")) {
      subject = std::string(part.substr(5));
    } else if (!subject && starts_with(part, "sub-")) {
      subject = std::string(part.substr(4));
    } else if (starts_with(part, "task-")) {
      // A task of a single dash is treated as no task.
      if (part.substr(5) != "-") task = std::string(part.substr(5));
    } else if (!session && starts_with(part, "ses-S")) {
      session = parse_i32(part.substr(5));
    } else if (!session && starts_with(part, "ses-")) {
      session = parse_i32(part.substr(4));
    } else if (!run && starts_with(part, "run-")) {
      run = parse_i32(part.substr(4));
    }
    if (us == std::string_view::npos) break;
    pos = us + 1;
  }
  if (!subject || !run) return std::nullopt;
  return ParsedRecordingName{*subject, task, session.value_or(1), *run};
}

// Stricter than the .db parser: the subject must come first and end at an underscore.
// "sub-7_ses-S002_task-rest_run-003.bdf" gives subject 7, session 2, task "rest", run 3.
std::optional<ParsedRecordingName> parse_bdf_name(std::string_view name) {
  if (name.size() < 8 || !starts_with(name, "sub-") || name.substr(name.size() - 4) != ".bdf") return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 4);
  std::size_t us = stem.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  ParsedRecordingName out;
  out.subject = std::string(stem.substr(4, us - 4));
  std::optional<std::int32_t> session, run;
  bool saw_run = false;
  std::size_t pos = us + 1;
  for (;;) {
    std::size_t next = stem.find('_', pos);
    std::string_view part = stem.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (starts_with(part, "ses-")) {
      // Without the "S" the session counts as unread and ends up as 1. A later part replaces an
      // earlier one, here and for the run.
      session = part.size() > 4 && part[4] == 'S' ? parse_i32(part.substr(5)) : std::nullopt;
    } else if (starts_with(part, "task-")) {
      out.task = std::string(part.substr(5));
    } else if (starts_with(part, "run-")) {
      saw_run = true;
      run = parse_i32(part.substr(4));
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (!saw_run || !run) return std::nullopt;
  out.session = session.value_or(1);
  out.run = *run;
  return out;
}

std::string duration_text(std::optional<double> secs) {
  if (!secs) return "--:--";
  // Fractions are cut off, and NaN or a negative length shows as 0:00. 3725.9 becomes 3725 and
  // prints as 1:02:05.
  std::int64_t s = std::max<std::int64_t>(clamp_to_i64(std::trunc(*secs)), 0);
  if (s <= 3599) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string age_text(std::int64_t e) {
  if (e < 0) e = 0;
  // Never less than one minute, so a file just written, or one dated in the future, reads "1 min
  // ago".
  if (e < 3600) return fmt::format("{} min ago", std::max<std::int64_t>(e / 60, 1));
  if (e < 86400) return fmt::format("{} h ago", e / 3600);
  // Goes by elapsed time, 24 to 48 hours, not by the calendar day.
  if (e < 172800) return "yesterday";
  return fmt::format("{} d ago", e / 86400);
}

std::int64_t clamp_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this limit rounds up to 2^63, the first value that no longer fits, hence ">=".
  // Casting a value out of range would be undefined.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace plexa::ui::views::record::parts::logic::naming
