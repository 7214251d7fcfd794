#pragma once
// plexa_ui_viewer_prefs.json: the persisted part of every viewer's state. Read leniently once per
// viewer, rewritten atomically whenever the viewer's document changes.
#include "viewer/types.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::viewer::prefs {

inline constexpr const char* kPrefsFile = "plexa_ui_viewer_prefs.json";
inline constexpr const char* kTarget = "plexa_ui::ui::views::viewer::prefs";

struct MarkerPresetIo {
  std::string text;
  std::string keybinding;
  std::optional<Rgb> color;
  bool operator==(const MarkerPresetIo&) const = default;
};

// The document; absent members change nothing when applied.
struct ViewerPrefsIo {
  std::vector<MarkerPresetIo> marker_presets;
  std::optional<double> window_sec;
  std::optional<DynamicsMode> dynamics;
  std::optional<ModalityProfiles> profiles;
  std::optional<double> scale;
  std::optional<TraceStyle> trace_style;
  std::optional<bool> monochrome_channels;  // legacy, read only
  std::optional<float> trace_width;         // legacy, read only
  std::optional<float> psd_width_ratio;
  std::vector<std::string> hidden_channels;
  std::optional<std::string> snapshot_path;
  // Member by member, floats as floats (a NaN never equals).
  bool operator==(const ViewerPrefsIo&) const = default;
};

// Per viewer, outside ViewerSettings: a reset replaces the settings but keeps what was last saved.
struct ViewerPrefsState {
  bool prefs_loaded = false;
  // The file exists but could not be read: the first save only notes the document, so the user's
  // file is written over only once a setting changes.
  bool keep_unreadable_file = false;
  std::optional<ViewerPrefsIo> last_saved_prefs;
};

// The whole text as one document; the error carries the reader's position where it has one.
std::expected<ViewerPrefsIo, std::string> parse(std::string_view text);
// Pretty JSON, nine keys in their fixed order, no final newline.
std::string serialize(const ViewerPrefsIo& doc);
// The document of the current preferences, non-finite numbers replaced by their defaults.
ViewerPrefsIo prefs_document(const ViewerSettings& settings);
void apply(const ViewerPrefsIo& doc, ViewerSettings& settings);

// configuration directory / kPrefsFile, or none.
std::optional<std::filesystem::path> prefs_path();

// First frame of a viewer: applies the file when it is readable; sets prefs_loaded in any case.
void read(ViewerSettings& settings, ViewerPrefsState& st);
void read_at(const std::optional<std::filesystem::path>& file, ViewerSettings& settings, ViewerPrefsState& st);
// End of every frame: writes the document when it differs from the last one saved.
void save(const ViewerSettings& settings, ViewerPrefsState& st);
void save_at(const std::optional<std::filesystem::path>& file, const ViewerSettings& settings, ViewerPrefsState& st);
// "Reset GUI to defaults".
void remove_file_at(const std::optional<std::filesystem::path>& file);

// Shortest round-trip decimal text, ".0" on integral values, exponent form far from 1.
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace plexa::viewer::prefs
