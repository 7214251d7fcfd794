#pragma once
// Reviewing a recording file in the viewer: the open request, the loader thread ("cv.file-load")
// that installs the file's streams in the shared state, and the file's name in status texts.
#include "state/lock.hpp"

#include "tavrin/io/models.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::viewer::file_mode {

inline constexpr const char* kTarget = "plexa_ui::ui::views::viewer::file_mode";
// The start of the error text of a file that could not be opened.
inline constexpr std::string_view kOpenFailedPrefix = "Unable to open file: ";
// The refusal while live devices are listed; true only while they are.
inline constexpr std::string_view kLiveDevicesRefusal = "Disconnect live devices before opening a recording in Viewer.";

// The last path component when it is a plain name, else the whole text.
std::string file_name_for_status(std::string_view path);

// Refuses while live devices are present; otherwise resets the live view, records the request and
// starts the loader. True when a load was started.
bool request_open_file_mode(const state::StateHandle& st, const std::string& path);

// One marker per annotation of the first device (in map order) that has any, on the clock of that
// device's buffer: the library gives onsets from the device's first sample and the buffer keeps the
// stored times, so the buffer's first time stamp is added back.
std::vector<state::MarkerEvent> apply_file_load_result(const tavrin::DeviceMap& devices);

// What the loader thread runs: reads the file without any lock, builds the buffers, then installs
// them under the write lock only when the request is still the current one.
// `lock_hold_ms`, when given, receives how long the write lock was held (for measurements).
void run_file_load(const std::string& path, const state::StateHandle& st, std::uint64_t requested_at_ms,
                   double* lock_hold_ms = nullptr);

// Per-device buffers as the loader builds them (consumes the devices' sample data); the stream
// keys in map order.
struct PreparedLoad {
  std::map<std::string, state::SignalBuffer> buffers;
  std::vector<std::string> streams;
  std::vector<state::MarkerEvent> markers;
};
PreparedLoad prepare_buffers(tavrin::DeviceMap& devices);

}  // namespace plexa::viewer::file_mode
