#pragma once
#include "state/state.hpp"

namespace plexa::backend::blog_fetch {

// Body of the one-shot thread cv.blog.fetch: shows the cached posts (blog_posts.json in the
// program's cache directory) and asks for a repaint. This build fetches nothing from the network.
void trigger(state::StateHandle state);

}  // namespace plexa::backend::blog_fetch
