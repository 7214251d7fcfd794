#pragma once
// The news feed: once per start, the latest posts of the maker's site, kept a day in
// $XDG_CACHE_HOME/cvplexa/blog_posts.json, published into AppState::blog_posts.
#include "backend/blog_fetch/types.hpp"
#include "state/state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::backend::blog_fetch {

inline constexpr std::string_view kTarget = "plexa_ui::backend::blog_fetch";
inline constexpr std::uint64_t kFreshSecs = 86400;
inline constexpr std::uint32_t kCacheVersion = 1;

struct CachedPost {
  std::string title;
  std::string excerpt;
  std::string date_label;
  std::string url;
  std::string thumb_url;
  bool operator==(const CachedPost&) const = default;
};

struct BlogCache {
  std::uint32_t version = kCacheVersion;
  std::uint64_t fetched_at_epoch_secs = 0;
  std::vector<CachedPost> posts;
};

// What the job uses of the outside world; tests hand in their own.
struct Environment {
  std::optional<std::filesystem::path> cache_root;  // the per-user cache directory
  std::string feed_url;
  std::function<std::uint64_t()> now_epoch_secs;
  // The body, or the failure reason ("request: ..." / "decode: ...").
  std::function<std::expected<std::string, std::string>(const std::string& url)> get;
};

// The feed address: the site base ($PLEXA_BLOG_FEED_BASE, else the built-in one) and the endpoint.
std::string feed_url();
// The feed client: HTTPS only, 6 s for the whole exchange, error statuses fail, CA file from
// $CURL_CA_BUNDLE when set.
std::expected<std::string, std::string> http_get(const std::string& url);
Environment default_environment();

// Starts the detached thread cv.blog.fetch running run(), unless a run is under way.
void trigger(state::StateHandle state);
void run(state::StateHandle state);
// True when the posts shown are current: fresh from the cache or from the site.
bool run_with(const state::StateHandle& state, const Environment& env);
void publish(const state::StateHandle& state, const std::vector<CachedPost>& posts);

std::string strip_html(std::string_view html);
// "%-d %b %Y" of a post's `date` (full date-time, else the part before "T"), else the text itself.
std::string date_label(std::string_view date);
// The featured image's address: the first of the sizes medium_large, medium, large, full, else the
// media's own source_url, else empty.
std::string thumb_url(const nlohmann::json& post);
// Posts from the first three elements of a feed array (unusable elements skipped).
std::vector<CachedPost> posts_from_feed(const nlohmann::json& feed);

// Strict reading of the cache file (duplicate keys, wrong types, missing keys, trailing bytes fail);
// the error is the reason text of the "unreadable" warning.
std::expected<BlogCache, std::string> parse_cache(std::string_view text);
std::string serialise_cache(const BlogCache& cache);

}  // namespace plexa::backend::blog_fetch
