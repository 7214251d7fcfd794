/*
 * Keeps the recording form's fields in a JSON file with one entry per profile and turns a stored
 * entry back into a start-up form. Loading goes from the file through the UTF-8 check and
 * deserialize to a store, from which start_form picks the entry under profile_key. Saving reads
 * the file again, replaces the current profile's entry and writes the whole store back, so the
 * entries of other profiles survive. Loading and saving both refuse a file whose version is above
 * kRecordPrefsVersion, which leaves that file as it was.
 */
#include "ui/views/record/prefs.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"
#include "util/env.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace plexa::ui::views::record::prefs {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "plexa_ui::ui::views::record::prefs";

bool blank(std::string_view s) { return util::trim(s).empty(); }

// The encoding is checked before any parsing, so a file in another encoding is reported as such
// and not as a JSON error.
std::expected<std::string, std::string> read_file(const fs::path& file) {
  auto text = paths::read_text(file, paths::kMaxPrefsBytes);
  if (!text) return text;
  if (!util::valid_utf8(*text)) return std::unexpected(std::string("not readable as UTF-8 text"));
  return std::move(*text);
}

// True only when nothing has this name. symlink_status does not follow links, so a dangling link
// counts as present, and a failed query such as a denied permission does not yield not_found
// either; both go on to read_file, which can report the reason.
bool missing(const fs::path& file) {
  std::error_code ec;
  return fs::symlink_status(file, ec).type() == fs::file_type::not_found;
}

// An absent optional member becomes an empty string, while a member that is present with another
// type is an error even when optional.
std::expected<std::string, std::string> string_member(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return std::unexpected(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<RecordPrefsStore, std::string> RecordPrefsStore::deserialize(std::string_view text) {
  // Selects the root object and the objects directly under `profiles`: the path {"profiles", "a"}
  // matches, {"profiles"} alone does not.
  auto doc = util::parse_json_strict(text, [](const std::vector<std::string>& path) {
    return path.empty() || (path.size() == 2 && path[0] == "profiles");
  });
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected a JSON object"));
  RecordPrefsStore store;
  if (auto v = doc->find("version"); v != doc->end()) {
    // The sign decides which type is compared, so a large unsigned number cannot wrap to a
    // negative one. 4294967295 passes; 4294967296, -1 and 1.0 fail. Without the member the version
    // stays 0.
    bool ok = v->is_number_integer() &&
              (v->is_number_unsigned() ? v->get<std::uint64_t>() <= 0xFFFFFFFFull
                                       : v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 0xFFFFFFFFll);
    if (!ok) {
      return std::unexpected(std::string("invalid value for `version`: expected an integer from 0 to 4294967295"));
    }
    store.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  if (auto p = doc->find("profiles"); p != doc->end()) {
    if (!p->is_object()) return std::unexpected(std::string("invalid type for `profiles`: expected an object"));
    // One bad entry fails the whole store; no partly filled store is returned.
    for (const auto& [key, entry] : p->items()) {
      if (!entry.is_object()) return std::unexpected("invalid type for profile `" + key + "`: expected an object");
      RecordPrefs r;
      auto directory = string_member(entry, "directory", true);
      auto session = string_member(entry, "session", false);
      auto subject = string_member(entry, "subject", true);
      auto task = string_member(entry, "task", true);
      auto run = string_member(entry, "run", true);
      // Reports the first error in this order. The dereferences below rely on this loop having
      // found a value in each field.
      for (auto* f : {&directory, &session, &subject, &task, &run}) {
        if (!*f) return std::unexpected(f->error());
      }
      store.profiles[key] = {*directory, *session, *subject, *task, *run};
    }
  }
  return store;
}

// ordered_json writes members in the order they are added here, and the map supplies the profiles
// sorted by key, so equal stores give equal text.
std::string RecordPrefsStore::serialize() const {
  nlohmann::ordered_json out;
  out["version"] = version;
  out["profiles"] = nlohmann::ordered_json::object();
  for (const auto& [key, p] : profiles) {
    nlohmann::ordered_json entry;
    entry["directory"] = p.directory;
    entry["session"] = p.session;
    entry["subject"] = p.subject;
    entry["task"] = p.task;
    entry["run"] = p.run;
    out["profiles"][key] = std::move(entry);
  }
  return out.dump(2);
}

std::optional<fs::path> prefs_path() {
  const auto& dirs = paths::project_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config_dir / kRecordPrefsFile;
}

// An unreadable file is left in place with a warning, whereas one that reads but does not parse is
// moved aside. Callers get none in each of these cases and fall back to the defaults.
std::optional<RecordPrefsStore> RecordPrefsStore::load_from(const fs::path& file) {
  if (missing(file)) return std::nullopt;
  auto text = read_file(file);
  if (!text) {
    logging::warn(kTarget, "record prefs unreadable ({}); using defaults", text.error());
    return std::nullopt;
  }
  auto store = deserialize(*text);
  if (!store) {
    // Kept for the user; the next save starts a new file.
    (void)paths::move_aside(file, "record prefs file", store.error());
    return std::nullopt;
  }
  // Versions 0 and 1 are both accepted; a file saying 2 is ignored but stays where it is.
  if (store->version > kRecordPrefsVersion) {
    logging::warn(kTarget, "record prefs file {} is from a newer version ({} > {}); ignoring",
                  paths::to_lossy_string(file), store->version, kRecordPrefsVersion);
    return std::nullopt;
  }
  return std::move(*store);
}

std::optional<RecordPrefsStore> RecordPrefsStore::load() {
  auto file = prefs_path();
  if (!file) return std::nullopt;
  return load_from(*file);
}

SaveOutcome RecordPrefsStore::save_to(const fs::path& file, const RecordForm& form, std::string* failure) {
  // With `failure` the caller decides how often a failed save is worth a warning.
  auto fail = [&](std::string why) {
    if (failure)
      *failure = std::move(why);
    else
      logging::warn(kTarget, "{}", why);
    return SaveOutcome::Failed;
  };
  // Starts as an empty store of version 0, which is what gets filled and written when the file is
  // missing or has been moved aside.
  RecordPrefsStore store;
  if (!missing(file)) {
    std::optional<std::string> why;
    if (auto text = read_file(file)) {
      if (auto parsed = deserialize(*text)) {
        store = std::move(*parsed);
      } else {
        why = parsed.error();
      }
    } else {
      why = text.error();
    }
    if (why) {
      // Kept aside rather than overwritten: the other profiles in it may still be recoverable.
      if (!paths::move_aside(file, "record prefs file", *why)) return SaveOutcome::Failed;
    }
  }
  // Must come before the version is stamped below, or the file's own number would be lost and the
  // check would always pass.
  if (store.version > kRecordPrefsVersion) {
    logging::warn(kTarget,
                  "record prefs file {} is from a newer version ({} > {}); refusing to save so an older build cannot "
                  "clobber it",
                  paths::to_lossy_string(file), store.version, kRecordPrefsVersion);
    return SaveOutcome::Skipped;
  }
  store.profiles[profile_key()] = form.snapshot();
  store.version = kRecordPrefsVersion;
  std::error_code ec;
  fs::path dir = file.parent_path();
  // The error code is tested and not the return value, which is also false when the directory
  // already exists.
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(fmt::format("record prefs dir {} could not be created: {}", paths::to_lossy_string(dir), ec.message()));
  }
  std::string bytes;
  // dump throws on a string that is not valid UTF-8; the catch turns that into a failed save
  // before the file is touched.
  try {
    bytes = store.serialize();
  } catch (const std::exception& e) { return fail(fmt::format("record prefs serialize failed: {}", e.what())); }
  if (auto w = paths::write_atomic(file, bytes); !w) {
    return fail(fmt::format("record prefs write {} failed: {}", paths::to_lossy_string(file), w.error().message()));
  }
  return SaveOutcome::Saved;
}

// Having no directories counts as Skipped, since a retry would meet the same lack; the warning is
// logged even when `failure` is given.
SaveOutcome RecordPrefsStore::save(const RecordForm& form, std::string* failure) {
  auto file = prefs_path();
  if (!file) {
    logging::warn(kTarget,
                  "no per-user directories available; record-form edits will not survive a restart (set HOME or "
                  "XDG_CONFIG_HOME)");
    return SaveOutcome::Skipped;
  }
  return save_to(*file, form, failure);
}

// The environment is read on each call, so loading and saving agree as long as it does not change.
// The blank test trims, but the value is returned untrimmed.
std::string profile_key() {
  if (auto p = util::env_var("CVPLEXA_PROFILE", {.utf8 = true}); p && !blank(*p)) return *p;
  if (auto u = util::env_var("USER", {.utf8 = true})) return *u;
  if (auto u = util::env_var("USERNAME", {.utf8 = true})) return *u;
  return "default";
}

std::string default_recordings_dir() { return paths::to_lossy_string(paths::default_recordings_dir()); }

StartForm start_form(const std::optional<RecordPrefsStore>& store) {
  const RecordPrefs* entry = nullptr;
  if (store) {
    if (auto it = store->profiles.find(profile_key()); it != store->profiles.end()) entry = &it->second;
  }
  std::string def = default_recordings_dir();
  // In RecordForm's member order this makes subject, session and run "1" and leaves the task
  // empty.
  if (!entry) return {RecordForm{def, "1", "1", "", "1"}, true};
  RecordForm f;
  if (blank(entry->directory)) {
    f.directory = def;
  } else {
    f.directory = std::string(util::trim(entry->directory));
    // A stored path that is exactly the CorvanaData folder in the home directory is replaced by
    // the current default. Other paths are kept, and nothing changes when that folder is itself
    // the default.
    std::string legacy = paths::to_lossy_string(paths::home_dir() / "CorvanaData");
    if (f.directory == legacy && legacy != def) f.directory = def;
  }
  // Covers empty and all-blank values, including a session that deserialize filled in as empty.
  // The task may stay empty, so it is copied as it is.
  auto or_one = [](const std::string& s) { return blank(s) ? std::string("1") : s; };
  f.subject = or_one(entry->subject);
  f.session = or_one(entry->session);
  f.task = entry->task;
  f.run = or_one(entry->run);
  return {f, false};
}

}  // namespace plexa::ui::views::record::prefs
