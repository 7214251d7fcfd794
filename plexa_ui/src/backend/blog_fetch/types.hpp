#pragma once
#include <string>

namespace plexa::backend::blog_fetch {

// One news post shown by the resources view.
struct BlogPost {
  std::string title;
  std::string excerpt;
  std::string date_label;
  std::string url;
  std::string thumb_url;  // empty when the post has none
  bool operator==(const BlogPost&) const = default;
};

}  // namespace plexa::backend::blog_fetch
