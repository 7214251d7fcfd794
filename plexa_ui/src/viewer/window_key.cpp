/*
 * Folds the inputs of a live cut into one 64-bit SipHash value, so calls with equal inputs give
 * the same key. The fields go in one after another, which makes their order part of the key.
 */
#include "viewer/window_key.hpp"

#include "util/siphash.hpp"

namespace plexa::viewer::windowing {

using util::SipHasher13;

std::uint64_t live_window_cache_key(std::string_view stream_key, std::uint64_t update_count,
                                    std::uint64_t total_samples, std::uint64_t devices_rev, double end,
                                    double window_sec, const std::optional<CleanRequest>& clean,
                                    std::size_t window_event_count, double last_window_event_time,
                                    std::size_t timeline_count, double last_timeline_time) {
  SipHasher13 h;
  h.write_str(stream_key);
  h.write_u64(update_count);
  h.write_u64(total_samples);
  h.write_u64(devices_rev);
  h.write_f64(end);
  h.write_f64(window_sec);
  // A tag goes in before the optional fields, so no cleaning and cleaning with zero bands feed
  // different bytes; the notch is tagged too, which keeps 0.0 apart from none.
  if (!clean) {
    h.write_u8(0);
  } else {
    h.write_u8(1);
    h.write_f64(clean->band_low);
    h.write_f64(clean->band_high);
    if (clean->notch) {
      h.write_u64(1);
      h.write_f64(*clean->notch);
    } else {
      h.write_u64(0);
    }
    clean->atar.hash_into(h);
  }
  h.write_u64(window_event_count);
  h.write_f64(last_window_event_time);
  h.write_u64(timeline_count);
  h.write_f64(last_timeline_time);
  return h.finish();
}

}  // namespace plexa::viewer::windowing
