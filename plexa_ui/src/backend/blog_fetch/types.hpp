#pragma once
#include <string>

namespace plexa::backend::blog_fetch {

// One news post shown by the resources view.
struct BlogPost {
  std::string title;
  std::string link;
  std::string excerpt;
  std::string date;
  std::string image_url;
  bool operator==(const BlogPost&) const = default;
};

}  // namespace plexa::backend::blog_fetch
