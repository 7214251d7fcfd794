#pragma once
// The news values under the news job's names; they are defined with the shared state that holds them.
#include "state/news.hpp"

namespace plexa::backend::blog_fetch {

using state::news::BlogPost;
using state::news::FetchStatus;

}  // namespace plexa::backend::blog_fetch
