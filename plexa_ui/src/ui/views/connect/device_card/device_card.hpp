#pragma once
// The one-row card every Connect list draws per source, its cells and the windows it opens.
#include "state/app_state.hpp"
#include "theme/theme.hpp"
#include "ui/views/frame_context.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace plexa::ui::views::connect::device_card {

enum class InfoTab : std::uint8_t { Overview, Metadata, RawJson };

struct CardArgs {
  std::string display_name;
  bool connected = false;
  std::string template_name;
  std::string source_id;
  // What the information window shows whole: the device's or the stream's own record.
  const nlohmann::json* record = nullptr;
  std::string action_label = "Connect";
  // The connected device's description.
  const state::records::DeviceRecord* device = nullptr;
};

struct CardClick {
  bool action = false;       // the card's action button
  bool open_viewer = false;  // the eye of a connected card: the viewer in a window of its own
};

// Draws the card (and its windows while open) and answers what was clicked.
CardClick show_with_action_label(const FrameContext& ctx, const CardArgs& args);
// Once per frame after every list: closes the windows of cards not drawn this frame (their device
// left), so they stay closed until the user opens them again.
void close_windows_of_vanished_cards(const FrameContext& ctx);
// Whether a card of this source had a window open when last drawn.
bool has_open_window(const std::string& source_id);

// Temporary-storage keys shared by the card and its windows.
platform::TempKey<InfoTab> info_tab_key(const std::string& source_id);

namespace copy {
using Key = std::pair<std::string, std::string>;
void copy(const FrameContext& ctx, const Key& key, const std::string& text);
bool recently_copied(const FrameContext& ctx, const Key& key);
}  // namespace copy

namespace template_cell {
// Each answers the new window-open flag when clicked.
std::optional<bool> render_connected(const FrameContext& ctx, bool open, const std::string& template_text,
                                     const state::records::DeviceRecord* device);
std::optional<bool> render_chip(const FrameContext& ctx, const std::string& source_id, const std::string& card_key,
                                const std::string& model, float width);
std::optional<bool> render_edit_button(const std::string& template_name, bool open);
}  // namespace template_cell

// Firmware update window; true when it closed this frame.
bool show_firmware_modal(const FrameContext& ctx, const std::string& source_id, const std::optional<std::string>& error,
                         const state::FirmwareInfo& info, bool& open);

namespace modal {
// The information window / template editor; clears `open` when closed.
void show(const FrameContext& ctx, const CardArgs& args, bool& open);
void render_overview(const FrameContext& ctx, const nlohmann::json& record, const nlohmann::json* snapshot,
                     const std::string& source_id);
void render_raw_json(const FrameContext& ctx, const nlohmann::json& value, theme::Color32 colour,
                     const std::string& id);
}  // namespace modal

namespace metadata_tab {
void render(const FrameContext& ctx, const std::shared_ptr<const stream_metadata::StreamMetadata>& meta,
            const nlohmann::json* record, const std::string& id);
}

namespace template_tables {
// Edit the working template's table; `changed` is raised only by a real edit. A read-only table is
// drawn disabled, yet a drag begun before the flag came still ends in an edit: the editor, which
// sends, is the one that refuses it.
void render_corvana_table(const FrameContext& ctx, nlohmann::json& t, const std::string& id, bool read_only,
                          bool& changed);
void render_synthetic_table(const FrameContext& ctx, nlohmann::json& t, const std::string& id, bool read_only,
                            bool& changed);
void render_synthetic_summary(const FrameContext& ctx, const nlohmann::json& config);
}  // namespace template_tables

}  // namespace plexa::ui::views::connect::device_card
