#pragma once
// Places of their own for stamps a window cannot be placed by (not numbers, or going back), kept per
// stream, and the line that names such stretches.
#include "state/app_state.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::viewer::windowing {

// Stamps a window cannot be placed by (not numbers, or going back) get places of their own: a run of
// stamps that are not numbers continues from the sample before it at the rate; a stretch that jumps
// back and is later passed by the stamps repeats what is placed (it is drawn where that ends, taking
// no room, and everything after stands at its stamps); one never passed follows what came before it
// (its stamps moved by the jump). Every sample so has a place at or after the one before, and every
// place can be viewed; the stretches are named where they are shown.
struct Placement {
  std::uint64_t revision = 0, total = 0;
  std::size_t size = 0;
  bool ordered = true;  // the stamps themselves are finite and in order
  std::uint64_t print = 0;
  std::vector<double> times;
  struct Stretch {
    bool not_numbers;  // else a jump back
    std::size_t from, count;
    double jump;          // seconds the stamps went back
    bool repeat = false;  // stamps already placed, drawn where that stretch ends (count: its samples)
  };
  std::vector<Stretch> stretches;
  // Runs of stamps kept in order, with the shift that places them: [lo, hi] in stamp time.
  struct Shift {
    double lo, hi, by;
  };
  std::vector<Shift> shifts;
  double period = 0.0;
};
// The placement of a stream's stamps, or none for a stream whose stamps are finite and in order.
const Placement* placement_for(const std::string& key, const state::SignalBuffer& buf);
// Where a stamp time lies once placed, or none for a time no kept run of stamps holds.
std::optional<double> placed_time(const Placement& p, double t);
// What is wrong with the stamps of the samples [from, to), named by where and how long.
std::optional<std::string> stamp_problem(const Placement& p, std::size_t from, std::size_t to);

// Samples of [from, to) that repeat a stretch already placed (they share one place).
std::size_t repeated_within(const Placement& p, std::size_t from, std::size_t to);

// The span of a stream whose stamps are not all numbers in order, once each sample has a place
// (see the window's time problem), or none for a stream its stamps place.
std::optional<std::pair<double, double>> placed_span(const state::AppState& st, const std::string& stream_key);

}  // namespace plexa::viewer::windowing
