#pragma once
// The motion panel: accelerometer, gyroscope and digital-input traces, each scaled by a rule chosen
// from its unit, stacked with the viewer's scale and aligned with the EXG sweep.
#include "ui/views/viewer/colors.hpp"
#include "viewer/trace_style/schemes.hpp"
#include "viewer/types.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace plexa::ui::views::viewer::panels::motion {

enum class UnitRule : std::uint8_t { Level, Gravity, MetresPerSecond2, DegreesPerSecond, Fitted };
UnitRule unit_rule(std::string_view unit);

// Brings the samples to the plot's scale by the unit's rule.
void normalize_motion(plexa::viewer::ChannelTrace& trace, std::vector<double>& scratch);

std::uint64_t motion_cache_key(std::string_view stream, double window_end, double scale, std::size_t channels,
                               std::size_t times, plexa::viewer::DynamicsMode dynamics, std::size_t sweep_offset,
                               std::size_t pad_samples);

// Fills the cache for this window unless its key is the cached one; true when it prepared anew.
bool prepare_motion(plexa::viewer::MotionCache& cache, const plexa::viewer::WindowData& window, std::string_view stream,
                    double scale, plexa::viewer::DynamicsMode dynamics, std::size_t sweep_offset,
                    std::size_t pad_samples, std::vector<double>& scratch);

void render_acc(const ViewerColors& colors, const plexa::viewer::WindowData& window,
                const std::vector<plexa::viewer::trace_style::ResolvedTraceStyle>& styles,
                plexa::viewer::ViewerSettings& settings, const std::shared_ptr<const std::vector<double>>& x_values,
                std::size_t sweep_offset, std::size_t pad_samples);

}  // namespace plexa::ui::views::viewer::panels::motion
