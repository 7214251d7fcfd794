/*
 * Draws the blog section of the resources page: a header, then post cards in a grid, or a message
 * when there is nothing to show. The posts come in already prepared by shown_posts, so a frame
 * only filters them by the query, fits their text to the column width and draws. A card has a
 * fixed height of 240, the upper 120 for the picture or the initials and the rest for title,
 * excerpt and date. The addresses a post brings pass through is_https_url before a picture is
 * fetched or a page opened.
 */
#include "ui/views/resources/blog.hpp"

#include "ui/fonts.hpp"
#include "ui/image/image.hpp"
#include "ui/text.hpp"
#include "ui/views/resources/common.hpp"
#include "ui/views/resources/data.hpp"
#include "ui/views/resources/section_header.hpp"
#include "util/site_links.hpp"

#include <algorithm>
#include <cmath>

namespace plexa::ui::views::resources::blog {

using backend::blog_fetch::BlogPost;

bool is_https_url(std::string_view url) {
  // An address that http_url_parts cannot split gives false, the same as one with another scheme.
  auto parts = image::http_url_parts(url);
  return parts && parts->scheme == "https";
}

std::size_t title_chars(float width) {
  // 26 is the text margin of 13 on both sides. The estimate is two lines at 7.5 per character:
  // width 240 leaves 214, and 428 / 7.5 gives 57 characters. Width 300 would give 73 and is held
  // to 70.
  float d = std::max(width - 26.f, 60.f);
  return static_cast<std::size_t>(std::clamp(std::floor(2.f * d / 7.5f), 24.f, static_cast<float>(kMostTitleChars)));
}

std::size_t excerpt_chars(float width, int rows) {
  // The same margin as in title_chars, at 7 per character and for the rows that are left: width
  // 240 with 3 rows gives 91.
  float d = std::max(width - 26.f, 60.f);
  return static_cast<std::size_t>(
      std::clamp(std::floor(d / 7.f * static_cast<float>(rows)), 24.f, static_cast<float>(kMostExcerptChars)));
}

std::vector<ShownPost> shown_posts(const std::vector<BlogPost>& posts) {
  std::vector<ShownPost> out;
  out.reserve(posts.size());
  for (const auto& post : posts) {
    ShownPost s;
    s.post = post;
    s.post.title = text::truncate_chars(post.title, kMostTitleChars + 1);
    s.post.excerpt = text::truncate_chars(post.excerpt, kMostExcerptChars + 1);
    // Initials and search text come from the uncut post, so a search still finds words that the
    // card has cut off. The line break between title and excerpt keeps a one-line query from
    // matching across the two.
    s.initials = data::initials(post.title);
    s.search_text = data::normalise_query(post.title) + "\n" + data::normalise_query(post.excerpt);
    out.push_back(std::move(s));
  }
  return out;
}

void render_card(const FrameContext& ctx, const theme::Palette& p, const ShownPost& shown, float w) {
  const BlogPost& post = shown.post;
  ImVec2 o = ImGui::GetCursorScreenPos();
  ImVec2 max(o.x + w, o.y + 240.f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(o, max, p.card_bg.u32(), 12.f);
  dl->AddRectFilled(o, ImVec2(max.x, o.y + 120.f), p.input_bg.u32(), 12.f);
  dl->AddRect(o, max, p.border.u32(), 12.f, 0, 0.5f);
  // Only absolute https addresses of the feed are loaded or opened. A picture that is refused (another
  // scheme) or cannot be had shows the initials, as a post without one does.
  bool pictured = false;
  if (is_https_url(post.thumb_url)) {
    const auto& e = image::loader().get(post.thumb_url, image::FetchRules::https());
    // Any status but Failed is left to image::draw, and the initials are then not drawn.
    if (e.status != image::Status::Failed) {
      ImGui::SetCursorScreenPos(o);
      ImGui::PushClipRect(o, ImVec2(max.x, o.y + 120.f), true);
      image::draw(e, ImVec2(w, 120.f), 12.f);
      ImGui::PopClipRect();
      pictured = true;
    }
  }
  if (!pictured) {
    const std::string& ini = shown.initials;
    fonts::Scope f(fonts::Family::Proportional, 28);
    ImVec2 ts = ImGui::CalcTextSize(ini.c_str());
    dl->AddText(ImVec2(o.x + (w - ts.x) / 2.f, o.y + (120.f - ts.y) / 2.f), p.text_faint.u32(), ini.c_str());
  }
  dl->AddLine(ImVec2(o.x, o.y + 120.f), ImVec2(max.x, o.y + 120.f), p.border.u32(), 0.5f);
  const float tw = std::max(1.f, w - 26.f);
  ImGui::SetCursorScreenPos(ImVec2(o.x + 13.f, o.y + 130.f));
  ImGui::BeginGroup();
  common::label(15, p.text, text::truncate_chars(post.title, title_chars(w)), tw);
  common::gap(4.f);
  float text_bottom = max.y - 10.f;
  // The rows that fit between the title and the date line. If the cursor stands 170 below the
  // card's top, (210 - 170) / 15.5 gives 2. A long title can leave no room, hence the minimum of
  // 1.
  int rows = std::max(static_cast<int>(std::floor((text_bottom - 20.f - ImGui::GetCursorScreenPos().y) / 15.5f)), 1);
  // The character count is only an estimate, so the clip cuts whatever would run into the date.
  ImGui::PushClipRect(ImVec2(o.x, o.y), ImVec2(max.x, text_bottom - 18.f), true);
  common::label(13, p.text_muted, text::truncate_chars(post.excerpt, excerpt_chars(w, rows)), tw);
  ImGui::PopClipRect();
  ImGui::EndGroup();
  {
    fonts::Scope f(fonts::Family::Proportional, 13);
    float h = ImGui::GetTextLineHeight();
    ImGui::SetCursorScreenPos(ImVec2(o.x + 13.f, text_bottom - h));
    common::label(13, p.text_faint, post.date_label, tw);
  }
  ImGui::SetCursorScreenPos(o);
  // Every card passes the same "post" id, so the address of its post tells them apart. The list
  // must stay in place between press and release, or the click is lost.
  ImGui::PushID(&post);
  if (common::card_interaction(p, "post", o, max) && is_https_url(post.url)) common::open(ctx, post.url);
  ImGui::PopID();
  // One item of the card's full size, whatever the text took up; the grid measures its rows from
  // it.
  ImGui::SetCursorScreenPos(o);
  ImGui::Dummy(ImVec2(w, 240.f));
}

void render_placeholder(const FrameContext& ctx, const theme::Palette& p, backend::blog_fetch::FetchStatus status) {
  common::framed(
      p, ImGui::GetContentRegionAvail().x, 16.f, 14.f,
      [&] {
        common::label(14, p.text_muted,
                      status == backend::blog_fetch::FetchStatus::Failed
                          ? "Latest posts could not be loaded. They are fetched again when you next open this page."
                          : "Latest posts will appear here once fetched.");
        common::gap(6.f);
        common::hyperlink(ctx, 15, p.accent_text, "Open the blog in your browser", util::site_links::kBlog, 0.f,
                          p.accent_text);
      },
      p.card_bg, p.border);
}

void render(const FrameContext& ctx, const theme::Palette& p, const std::vector<ShownPost>& posts,
            backend::blog_fetch::FetchStatus status, std::string_view query) {
  // Pointers into `posts`, used within this call. The search text is lower case and find is
  // case-sensitive, so `query` must already be normalised as data::normalise_query does.
  std::vector<const ShownPost*> rows;
  for (const auto& post : posts)
    if (query.empty() || post.search_text.find(query) != std::string::npos) rows.push_back(&post);
  section_header::Count count;
  if (!query.empty() && !posts.empty()) count = std::pair{rows.size(), posts.size()};
  section_header::render_section_header(ctx, p, "Latest from the blog",
                                        "Releases, science, and use-cases from the Corvana team.", "Visit the blog →",
                                        util::site_links::kBlog, count);
  // Having no posts at all is checked before having no matches, so a search over an empty list
  // shows the fetch status instead.
  if (posts.empty()) return render_placeholder(ctx, p, status);
  if (rows.empty()) return section_header::render_no_matches(p.text_faint, query);
  float w = ImGui::GetContentRegionAvail().x;
  common::grid(rows.size(), data::news_columns(w), w,
               [&](std::size_t i, float cw) { render_card(ctx, p, *rows[i], cw); });
}

}  // namespace plexa::ui::views::resources::blog
