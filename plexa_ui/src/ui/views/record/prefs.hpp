#pragma once
// The record form and its per-profile store, plexa_ui_record_prefs.json in the configuration
// directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace plexa::ui::views::record::prefs {

struct RecordPrefs {
  std::string directory;
  std::string session;
  std::string subject;
  std::string task;
  std::string run;
  bool operator==(const RecordPrefs&) const = default;
};

struct RecordForm {
  std::string directory;
  std::string subject;
  std::string session;
  std::string task;
  std::string run;
  RecordPrefs snapshot() const { return {directory, session, subject, task, run}; }
};

inline constexpr std::uint32_t kRecordPrefsVersion = 1;
inline constexpr const char* kRecordPrefsFile = "plexa_ui_record_prefs.json";

enum class SaveOutcome {
  Saved,
  Skipped,  // nothing to write to (no directories, or a newer file that must not be clobbered)
  Failed,   // worth retrying
};

struct RecordPrefsStore {
  std::uint32_t version = 0;
  std::map<std::string, RecordPrefs> profiles;

  static std::expected<RecordPrefsStore, std::string> deserialize(std::string_view text);
  std::string serialize() const;

  // The stored store, or none (unreadable files are logged, missing ones are not).
  static std::optional<RecordPrefsStore> load();
  static std::optional<RecordPrefsStore> load_from(const std::filesystem::path& file);
  // Stores `form` under the current profile key. A failure is logged as a warning, or, given
  // `failure`, only described there.
  static SaveOutcome save(const RecordForm& form, std::string* failure = nullptr);
  static SaveOutcome save_to(const std::filesystem::path& file, const RecordForm& form, std::string* failure = nullptr);
};

// Where the store lives; none without per-user directories.
std::optional<std::filesystem::path> prefs_path();

// CVPLEXA_PROFILE when not blank, else USER, else USERNAME, else "default".
std::string profile_key();
std::string default_recordings_dir();

// The start-up form: from the current profile's entry, or the defaults (then `hydrate` is set).
struct StartForm {
  RecordForm form;
  bool hydrate_pending = false;
};
StartForm start_form(const std::optional<RecordPrefsStore>& store);

}  // namespace plexa::ui::views::record::prefs
