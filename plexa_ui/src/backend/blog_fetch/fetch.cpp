#include "backend/blog_fetch/fetch.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"


namespace plexa::backend::blog_fetch {

void trigger(state::StateHandle shared) {
  if (state::shutdown_requested()) return;
  const auto& dirs = paths::project_dirs();
  if (!dirs) return;
  auto body = paths::read_text(dirs->cache_dir / "blog_posts.json");
  if (!body) return;
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (!doc.is_array()) return;
  auto posts = std::make_shared<std::vector<BlogPost>>();
  auto text = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& p : doc) {
    if (!p.is_object() || posts->size() >= 3) continue;
    posts->push_back({text(p, "title"), text(p, "link"), text(p, "excerpt"), text(p, "date"), text(p, "image_url")});
  }
  logging::debug("plexa_ui::backend::blog_fetch", "blog fetch: {} cached posts", posts->size());
  auto st = state::write_state(shared);
  st->blog_posts = std::move(posts);
  st->request_repaint();
}

}  // namespace plexa::backend::blog_fetch
