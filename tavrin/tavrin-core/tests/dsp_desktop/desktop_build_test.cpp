// The desktop program's build of the filters: one extra kind check and two warnings.
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tavrin/dsp/spectral.hpp"
#include "tavrin/filter/filter.hpp"

using tavrin::filter::FilterBuilder;
using tavrin::filter::FilterType;

// A low-pass or high-pass filter has a single edge, so a second one is an error here, while a
// band-pass needs both.
TEST(DesktopBuild, SingleEdgeFiltersRefuseAnUpperCutoff) {
  struct Case {
    FilterType type;
    bool with_high;
    bool ok;
  } cases[] = {
      {FilterType::LowPass, false, true},
      {FilterType::LowPass, true, false},
      {FilterType::HighPass, true, false},
      {FilterType::BandPass, true, true},
  };
  for (const auto& c : cases) {
    FilterBuilder b(c.type, 4, 250.0, 10.0);
    // The setter itself reports nothing; the refusal comes from build().
    if (c.with_high) b.cutoff_high(40.0);
    auto r = b.build();
    EXPECT_EQ(r.has_value(), c.ok) << tavrin::filter::debug_string(c.type) << " high=" << c.with_high;
    // An unexpected failure is already reported above, so the text is checked only for cases meant
    // to fail.
    if (!r && !c.ok) { EXPECT_NE(r.error().to_string().find("does not accept cutoff_high"), std::string::npos); }
  }
}

TEST(DesktopBuild, WelchWarnsWhenSegmentIsLongerThanInput) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  logger->set_level(spdlog::level::warn);
  // The warning goes through spdlog's default logger, so the replacement must be in place before
  // welch_config runs.
  spdlog::set_default_logger(logger);

  std::vector<double> x(64, 1.0);
  tavrin::dsp::spectral::WelchConfig cfg;
  cfg.nperseg = 256;
  auto [freqs, power] = tavrin::dsp::spectral::welch_config(x, 250.0, cfg);
  // The segment shrinks to the 64 samples present, giving 64 / 2 + 1 = 33 bins.
  EXPECT_EQ(freqs.size(), 33u);
  spdlog::default_logger()->flush();
  EXPECT_NE(out.str().find("welch: nperseg (256) > input length (64); clamping"), std::string::npos) << out.str();
}
