#pragma once
#include <cstdint>
#include <string>

// What the news job publishes into the shared state.
namespace plexa::state::news {

// One news post shown by the resources view.
struct BlogPost {
  std::string title;
  std::string excerpt;
  std::string date_label;
  std::string url;
  std::string thumb_url;  // empty when the post has none
  bool operator==(const BlogPost&) const = default;
};

// The last run of the feed job: Failed when it ended without posts from the site (cached ones may
// still be shown).
enum class FetchStatus : std::uint8_t { Idle, Running, Done, Failed };

}  // namespace plexa::state::news
