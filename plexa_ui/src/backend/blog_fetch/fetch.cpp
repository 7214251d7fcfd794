/*
 * Fetches a few posts as JSON, reduces each to plain-text fields and puts them into the shared
 * state, with a cache file carrying them between runs. trigger marks the status Running and spawns
 * a thread; run calls run_with with the real environment and then stores the outcome through
 * finish. run_with publishes cached posts first, whatever their age, and goes to the network when
 * the cache is absent, unusable or at least kFreshSecs old. A failed or empty fetch leaves posts
 * already published in place. The shared state is changed under the write_state lock, and repaints
 * are requested after that lock is released.
 */
#include "backend/blog_fetch/fetch.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "platform/http_get.hpp"
#include "platform/thread.hpp"
#include "util/json_limits.hpp"
#include "util/json_strict.hpp"
#include "util/site_links.hpp"
#include "util/text.hpp"
#include "util/env.hpp"
#include "util/json_field.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace plexa::backend::blog_fetch {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The order is a contract: parse_cache builds a CachedPost by position from these keys, and a
// record stored as an array is read in the same order.
constexpr std::array<std::string_view, 5> kPostKeys{"title", "excerpt", "date_label", "url", "thumb_url"};
// parse_cache picks these by index: 0 is the version, 1 the time, 2 the posts.
constexpr std::array<std::string_view, 3> kCacheKeys{"version", "fetched_at_epoch_secs", "posts"};

// Supplies the "invalid type" messages with a word for what was found. Signed and unsigned
// integers both reach the default.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// A record given as an object (extra keys ignored) or as an array of its values in key order.
template <std::size_t N>
std::expected<std::array<const json*, N>, std::string> fields(const json& v,
                                                              const std::array<std::string_view, N>& keys,
                                                              std::string_view what) {
  // The result holds pointers into v, so the parsed document has to outlive it.
  std::array<const json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(keys[i]));
      if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
      out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    // An array has no names to match, so its length must be exact: for kCacheKeys, [1, 1700000000,
    // []] is accepted and a two-element array is refused.
    if (v.size() != N)
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), what, N));
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct {}", type_name(v), what));
}

std::expected<std::string, std::string> text_of(const json& v) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(v)));
  return v.get<std::string>();
}

std::expected<std::uint64_t, std::string> unsigned_of(const json& v, std::uint64_t max, std::string_view bits) {
  // nlohmann stores a parsed non-negative integer as unsigned, so -1 fails here and is reported
  // below as an invalid value, while 1.0 is a float and is reported as an invalid type.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() || v.is_number_unsigned())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.dump(), bits));
  return std::unexpected(fmt::format("invalid type: {}, expected {}", type_name(v), bits));
}

std::uint64_t system_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count, which would become a huge number in the
  // unsigned cast; it is read as 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Walks one object level per key and gives null as soon as a level is not an object or lacks the
// key. The pointer refers into v and is valid as long as v is unchanged.
const json* at_path(const json& v, std::initializer_list<const char*> keys) {
  const json* cur = &v;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Reads the text at post[key]["rendered"]. A missing field comes back as an empty string, which
// posts_from_feed treats as a reason to skip when it is the title.
std::string rendered(const json& post, const char* key) {
  const json* field = at_path(post, {key});
  const std::string* r = field ? util::json_string(*field, "rendered") : nullptr;
  return r ? *r : std::string();
}

// Accepts ASCII digits and nothing else, so signs and spaces fail. The callers allow at most four
// characters, which keeps the sum well inside int. On failure out may hold a partial value.
bool digits(std::string_view s, std::size_t lo, std::size_t hi, int& out) {
  if (s.size() < lo || s.size() > hi) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

struct Ymd {
  int y, m, d;
};

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  // 2024-02-29 passes because 2024 divides by 4 and not by 100, giving 28 + 1 days; 1900-02-29
  // fails because 1900 divides by 100 and not by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "%Y-%m-%d": four-digit year, one- or two-digit month and day, a real calendar day.
std::optional<Ymd> parse_ymd(std::string_view s) {
  auto a = s.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = s.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Ymd r{};
  // The day takes everything after the second hyphen, so trailing text such as "2024-03-05-x"
  // makes it too long and the whole date is refused.
  if (!digits(s.substr(0, a), 4, 4, r.y) || !digits(s.substr(a + 1, b - a - 1), 1, 2, r.m) ||
      !digits(s.substr(b + 1), 1, 2, r.d) || !valid_date(r.y, r.m, r.d))
    return std::nullopt;
  return r;
}

// "%H:%M:%S" with each field of one or two digits.
bool parse_hms(std::string_view s) {
  auto a = s.find(':');
  if (a == std::string_view::npos) return false;
  auto b = s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  int h = 0, m = 0, sec = 0;
  // The seconds take the rest of the text, so a zone suffix ("10:15:30Z") fails here; date_label
  // then falls back to the day part.
  return digits(s.substr(0, a), 1, 2, h) && digits(s.substr(a + 1, b - a - 1), 1, 2, m) &&
         digits(s.substr(b + 1), 1, 2, sec) && h < 24 && m < 60 && sec < 60;
}

// Needs a month from 1 to 12, which parse_ymd guarantees. The day is not padded: 2024-03-05
// becomes "5 Mar 2024".
std::string label(const Ymd& d) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:04}", d.d, kMonths[d.m - 1], d.y);
}

}  // namespace

namespace {

bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  // substr throws when its start lies past the end, so the position is tested first.
  return at <= text.size() && util::ascii_istarts_with(text.substr(at), word);
}

// The element whose contents are code, not text, when `at` (just after "<") opens one.
std::optional<std::string_view> code_element_at(std::string_view html, std::size_t at) {
  for (std::string_view name : {"script", "style"}) {
    if (!iequals_at(html, at, name)) continue;
    std::size_t end = at + name.size();
    // The name must end here, so "<scripted>" is not taken for a script element. Testing for the
    // end of the text first keeps html[end] in range.
    if (end == html.size() || html[end] == '>' || html[end] == '/' ||
        std::isspace(static_cast<unsigned char>(html[end])))
      return name;
  }
  return std::nullopt;
}

// Where the contents of a code element opened at `from` end: after the ">" of its end tag, or the
// end of the text when it is never closed.
std::size_t skip_code_element(std::string_view html, std::size_t from, std::string_view name) {
  // Other end tags inside the contents, such as "</b>" in a script string, do not match the name
  // and the search goes on behind them.
  for (std::size_t k = html.find("</", from); k != std::string_view::npos; k = html.find("</", k + 2)) {
    if (!iequals_at(html, k + 2, name)) continue;
    std::size_t close = html.find('>', k + 2 + name.size());
    return close == std::string_view::npos ? html.size() : close + 1;
  }
  // Without an end tag the rest of the text counts as code, and strip_html drops it.
  return html.size();
}

// The character of a numeric reference "&#N;" / "&#xH;" at `at`, and the reference's length.
std::optional<std::pair<char32_t, std::size_t>> numeric_reference(std::string_view s, std::size_t at) {
  // Skips the "&#" that the caller has already seen. For "&#8217;" at 0 the digits run from 2 to
  // 5, the ";" is at 6, and the length returned is 7.
  std::size_t k = at + 2;
  bool hex = k < s.size() && (s[k] == 'x' || s[k] == 'X');
  if (hex) ++k;
  std::uint32_t v = 0;
  std::size_t digits = 0;
  // Eight digits are the most that surely fit: FFFFFFFF just fills 32 bits. A ninth digit stands
  // where ";" is expected, so the reference is refused instead of overflowing.
  for (; k < s.size() && digits < 8; ++k, ++digits) {
    char c = util::ascii_lower(s[k]);
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  // Without a digit or the closing ";" this is no reference, and the caller copies the text as it
  // stands.
  if (digits == 0 || k >= s.size() || s[k] != ';') return std::nullopt;
  return std::pair{static_cast<char32_t>(v), k + 1 - at};
}

// One pass over the text: each reference is read once, so what it stands for is never read again.
std::string decode_references(std::string_view s) {
  // Names match with exact case and must include the semicolon. The no-break space becomes a plain
  // space, as its numeric form does below, so that trimming can remove it at the ends.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},         {"&lt;", "<"},         {"&gt;", ">"},          {"&quot;", "\""},
      {"&apos;", "'"},        {"&nbsp;", " "},       {"&hellip;", "\u2026"}, {"&ndash;", "\u2013"},
      {"&mdash;", "\u2014"},  {"&lsquo;", "\u2018"}, {"&rsquo;", "\u2019"},  {"&ldquo;", "\u201C"},
      {"&rdquo;", "\u201D"},  {"&laquo;", "\u00AB"}, {"&raquo;", "\u00BB"},  {"&copy;", "\u00A9"},
      {"&reg;", "\u00AE"},    {"&trade;", "\u2122"}, {"&deg;", "\u00B0"},    {"&times;", "\u00D7"},
      {"&middot;", "\u00B7"}, {"&bull;", "\u2022"},  {"&euro;", "\u20AC"}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '#') {
      if (auto ref = numeric_reference(s, i)) {
        char32_t cp = ref->first;
        // Zero, surrogates and values past 0x10FFFF are not characters that UTF-8 text should
        // carry; the replacement character stands in for them.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        util::append_utf8(out, cp == 0xA0 ? U' ' : cp);
        i += ref->second;
        continue;
      }
    } else {
      bool named = false;
      for (const auto& [from, to] : kNamed) {
        // compare clips the range at the end of s, so a name longer than the remaining text just
        // fails to match.
        if (s.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          named = true;
          break;
        }
      }
      if (named) continue;
    }
    // An ampersand that starts nothing known is copied alone and reading resumes at the next
    // character, so "AT&T" comes through unchanged.
    out += s[i++];
  }
  return out;
}

}  // namespace

// Works in three passes: drop tags and code elements, undo doubled encoding of ampersands, then
// decode the references. Tags go first, so a "<" that comes from "&lt;" is kept as text and not
// taken for a tag.
std::string strip_html(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      in_tag = true;
      // Scripts and style sheets are code: their contents are no part of the text.
      if (auto code = code_element_at(html, i + 1)) {
        std::size_t open_end = html.find('>', i + 1);
        // The opening tag itself never ends, so nothing after it can be text.
        if (open_end == std::string_view::npos) break;
        // The helper returns the first position to read next; one is subtracted because the loop
        // adds it back. For an unclosed element this lands on the last character and the loop
        // ends.
        i = skip_code_element(html, open_end + 1, *code) - 1;
        in_tag = false;
      }
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  // Feeds encode the ampersand of a reference once more ("&amp;#8217;"): those ampersands are read
  // first, then every reference once.
  std::string once;
  once.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) {
    // "&amp;#8217;" becomes "&#8217;" here and a right quote in the decoding pass, while "Q&amp;A"
    // simply becomes "Q&A".
    if (out.compare(i, 5, "&amp;") == 0) {
      once += '&';
      // Further layers are peeled off in the same step: after "&amp;" any directly following
      // "amp;" is dropped, so "&amp;amp;lt;" ends as "&lt;" and is then decoded to "<". compare
      // accepts a position equal to the size, so the end of the text needs no test.
      i += 5;
      while (out.compare(i, 4, "amp;") == 0) i += 4;
    } else {
      once += out[i++];
    }
  }
  // Trimming comes after decoding because a leading or trailing "&nbsp;" turns into a space only
  // then.
  return std::string(util::trim(decode_references(once)));
}

std::string date_label(std::string_view date) {
  if (auto t = date.find('T'); t != std::string_view::npos) {
    if (auto d = parse_ymd(date.substr(0, t)); d && parse_hms(date.substr(t + 1))) return label(*d);
  }
  // The letter T only: a lower-case t belongs to no date part.
  std::string_view day = date.substr(0, date.find('T'));
  // Also catches a date whose time part was refused: "2024-03-05T10:15:30Z" still gives "5 Mar
  // 2024". Without a "T", find returns npos and substr takes the whole text.
  if (auto d = parse_ymd(day)) return label(*d);
  return std::string(date);
}

std::string thumb_url(const json& post) {
  const json* media = at_path(post, {"_embedded", "wp:featuredmedia"});
  // Covers a post without embedded media as well as an empty list, so the first element below
  // exists.
  if (!media || !media->is_array() || media->empty()) return {};
  const json& first = (*media)[0];
  if (const json* sizes = at_path(first, {"media_details", "sizes"}); sizes && sizes->is_object()) {
    for (const char* name : {"medium_large", "medium", "large", "full"}) {
      const json* src = at_path(*sizes, {name, "source_url"});
      // A size that is missing or whose address is not a string is passed over, and the next name
      // is tried.
      if (src && src->is_string()) return src->get<std::string>();
    }
  }
  const json* own = at_path(first, {"source_url"});
  return own && own->is_string() ? own->get<std::string>() : std::string();
}

std::vector<CachedPost> posts_from_feed(const json& feed) {
  std::vector<CachedPost> out;
  if (!feed.is_array()) return out;
  // The limit counts feed elements and not accepted posts: if the second of ten has no link, the
  // result holds two posts and the fourth is not looked at.
  for (std::size_t i = 0; i < feed.size() && i < 3; ++i) {
    const json& p = feed[i];
    if (!p.is_object() || p.empty()) continue;
    auto link = util::json_text(p, "link");
    // Link and title are required. Excerpt, date and image may be missing and are then left empty.
    if (!link) continue;
    CachedPost post;
    post.url = std::move(*link);
    post.title = strip_html(rendered(p, "title"));
    // Tested after stripping, so a title made up of nothing but markup or spaces also drops the
    // post.
    if (post.title.empty()) continue;
    post.excerpt = strip_html(rendered(p, "excerpt"));
    post.date_label = date_label(util::json_text(p, "date").value_or(std::string()));
    post.thumb_url = thumb_url(p);
    out.push_back(std::move(post));
  }
  return out;
}

// Stops at the first problem and returns its reason; a single bad post refuses the whole cache, so
// a partly read list is not returned.
std::expected<BlogCache, std::string> parse_cache(std::string_view text) {
  auto doc = util::parse_json_strict(text, [](const std::vector<std::string>&) { return true; });
  if (!doc) return std::unexpected(doc.error());
  auto top = fields(*doc, kCacheKeys, "BlogCache");
  if (!top) return std::unexpected(top.error());
  BlogCache cache;
  // The inner star opens the expected, the index picks the key's pointer, and the outer star reads
  // the value it points to.
  auto version = unsigned_of(*(*top)[0], 0xFFFFFFFFull, "u32");
  if (!version) return std::unexpected(version.error());
  cache.version = static_cast<std::uint32_t>(*version);
  auto at = unsigned_of(*(*top)[1], ~0ull, "u64");
  if (!at) return std::unexpected(at.error());
  cache.fetched_at_epoch_secs = *at;
  const json& posts = *(*top)[2];
  if (!posts.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", type_name(posts)));
  for (const auto& p : posts) {
    auto f = fields(p, kPostKeys, "CachedPost");
    if (!f) return std::unexpected(f.error());
    std::array<std::string, 5> v;
    for (std::size_t i = 0; i < 5; ++i) {
      auto t = text_of(*(*f)[i]);
      if (!t) return std::unexpected(t.error());
      v[i] = std::move(*t);
    }
    // Filled by position: the members of CachedPost stand in the same order as kPostKeys.
    cache.posts.push_back({v[0], v[1], v[2], v[3], v[4]});
  }
  return cache;
}

// What this writes must stay readable for parse_cache: the same key names, numbers as plain
// integers, every post field as a string.
std::string serialise_cache(const BlogCache& cache) {
  // nlohmann sorts keys; the declared order is written by hand.
  std::string out =
      fmt::format("{{\n  \"version\": {},\n  \"fetched_at_epoch_secs\": {},\n  \"posts\": ", cache.version,
                  cache.fetched_at_epoch_secs);
  if (cache.posts.empty()) return out + "[]\n}";
  out += "[";
  for (std::size_t i = 0; i < cache.posts.size(); ++i) {
    const auto& p = cache.posts[i];
    // The comma is written in front of each post except the first, so none follows the last one.
    out += i ? ",\n    {\n" : "\n    {\n";
    const std::pair<const char*, const std::string*> kv[] = {{"title", &p.title},
                                                             {"excerpt", &p.excerpt},
                                                             {"date_label", &p.date_label},
                                                             {"url", &p.url},
                                                             {"thumb_url", &p.thumb_url}};
    // dump adds the quotes and escapes. The replace handler turns invalid UTF-8 into the
    // replacement character, where the default handler would throw.
    for (std::size_t k = 0; k < 5; ++k)
      out +=
          fmt::format("      \"{}\": {}{}\n", kv[k].first,
                      json(*kv[k].second).dump(-1, ' ', false, json::error_handler_t::replace), k + 1 < 5 ? "," : "");
    out += "    }";
  }
  return out + "\n  ]\n}";
}

std::string feed_url() {
  std::string base(util::site_links::kFeedBase);
  // An address that is not UTF-8 cannot be a URL: the built-in base stands.
  if (auto env = util::env_var(util::site_links::kFeedBaseEnv, {.utf8 = true, .trim = true, .non_empty = true}))
    base = *env;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The slashes at the end of the base are gone by now, so the address comes out the same whether
  // or not the setting ended in one.
  return base + std::string(util::site_links::kFeedPath);
}

std::expected<std::string, std::string> http_get(const std::string& url) {
  platform::HttpGetOptions o;
  o.timeout_ms = 6000;
  o.follow_redirects = true;
  o.max_redirects = 5;
  o.redirect_protocols = "https";
  o.max_bytes = util::kMaxReplyBytes;
  // The same CA setting as the update probe: tests trust their own CA through it.
  o.ca_bundle = util::curl_ca_bundle();
  auto body = platform::http_get(url, o);
  // Tested before the general failure, because an oversized reply is also an error and would
  // otherwise be reported with the "request: " prefix.
  if (!body && body.error().too_large) return std::unexpected("decode: " + util::reply_too_large(util::kMaxReplyBytes));
  if (!body) return std::unexpected("request: " + body.error().text);
  if (!util::valid_utf8(*body)) return std::unexpected(std::string("decode: stream did not contain valid UTF-8"));
  return std::move(*body);
}

// Built anew for each run, so the feed address setting is read again every time. cache_root may be
// empty, in which case run_with refuses to work.
Environment default_environment() {
  Environment e;
  e.cache_root = paths::user_cache_dir();
  e.feed_url = feed_url();
  e.now_epoch_secs = system_now;
  e.get = http_get;
  return e;
}

// The list is built before the lock is taken, so the lock covers little more than swapping the
// pointer and copying the repaint handle.
void publish(const state::StateHandle& shared, const std::vector<CachedPost>& posts) {
  auto list = std::make_shared<std::vector<BlogPost>>();
  // The cap is applied here too, since a cache file may hold more than three posts.
  for (std::size_t i = 0; i < posts.size() && i < 3; ++i) {
    const auto& p = posts[i];
    list->push_back({p.title, p.excerpt, p.date_label, p.url, p.thumb_url});
  }
  std::optional<state::RepaintHandle> repaint;
  {
    auto st = state::write_state(shared);
    st->blog_posts = std::move(list);
    repaint = st->repaint_ctx;
  }
  // Requested after the scope above has released the lock, so the repaint call does not run while
  // this thread holds the state.
  if (repaint) repaint->request_repaint();
}

bool run_with(const state::StateHandle& shared, const Environment& env) {
  std::error_code ec;
  // Without a place for the cache there is no fetch at all, not even one whose posts would just be
  // shown.
  if (!env.cache_root) {
    logging::warn(kTarget, "blog fetch: no cache dir resolvable; refusing to run");
    return false;
  }
  const fs::path dir = *env.cache_root / paths::kAppDirName;
  fs::create_directories(dir, ec);
  // create_directories reports no error for a directory that already exists; the second test makes
  // sure that the path really is one.
  if (ec || !fs::is_directory(dir, ec)) {
    logging::warn(kTarget, "blog fetch: no cache dir resolvable; refusing to run");
    return false;
  }
  const fs::path file = dir / "blog_posts.json";
  const std::string shown = paths::to_lossy_string(file);

  std::optional<BlogCache> cache;
  // symlink_status does not follow links, so a dangling link counts as present and its read
  // failure is reported. A file that is simply absent passes without a warning.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) {
    // Set for a read failure or a wrong version. It stays empty after a parse failure, which has
    // its own handling, so the warning below is not logged for that case.
    std::string reason;
    auto body = paths::read_text(file, paths::kMaxCacheBytes);
    if (!body) {
      reason = "read failed: " + body.error();
    } else if (auto parsed = parse_cache(*body); !parsed) {
      // Kept for the user rather than written over by the next fetch.
      (void)paths::move_aside(file, "blog fetch: cache", "parse failed: " + parsed.error());
    } else if (parsed->version != kCacheVersion) {
      // The file stays where it is, and the next successful fetch replaces it.
      reason = fmt::format("cache version mismatch (file={}, expected={})", parsed->version, kCacheVersion);
    } else {
      cache = std::move(*parsed);
    }
    if (!cache && !reason.empty())
      logging::warn(kTarget, "blog fetch: cache at {} unreadable ({}); will refetch", shown, reason);
  }

  if (cache) {
    // Done before the age test, so old posts are on show while the network request runs.
    if (!cache->posts.empty()) publish(shared, cache->posts);
    std::uint64_t now = env.now_epoch_secs();
    // A timestamp in the future counts as age 0, since the unsigned subtraction would otherwise
    // wrap to a huge age. At 86399 seconds the cache is still used; at 86400 it is fetched again.
    std::uint64_t age = now > cache->fetched_at_epoch_secs ? now - cache->fetched_at_epoch_secs : 0;
    if (age < kFreshSecs) {
      logging::debug(kTarget, "blog fetch: cache fresh ({}s old, threshold {}s); skipping network fetch", age,
                     kFreshSecs);
      return true;
    }
  }

  json feed;
  {
    auto body = env.get(env.feed_url);
    // Collects the failure of any stage, so request, JSON and shape problems share one warning and
    // one exit.
    std::string reason;
    if (!body) {
      reason = body.error();
    } else {
      auto parsed = util::parse_json(*body);
      if (!parsed)
        reason = fmt::format("json: {}", parsed.error());
      else if (!parsed->is_array())
        reason = "response is not a JSON array";
      else
        feed = std::move(*parsed);
    }
    if (!reason.empty()) {
      logging::warn(kTarget, "blog fetch: network failure ({}); leaving cached posts in place", reason);
      // Reported as a failure even when cached posts were published above: they were too old to
      // count as current.
      return false;
    }
  }

  std::vector<CachedPost> posts = posts_from_feed(feed);
  // Also reached when the feed had elements but none was usable. The cache is not written, so an
  // empty list does not replace stored posts.
  if (posts.empty()) {
    logging::warn(kTarget, "blog fetch: remote returned an empty list");
    return false;
  }
  // Published before the cache is written, so a full or read-only disk does not keep new posts
  // from being shown.
  publish(shared, posts);
  // The clock is read again after the request, so the age counts from the end of the fetch.
  BlogCache fresh{kCacheVersion, env.now_epoch_secs(), posts};
  std::string text = serialise_cache(fresh);
  if (auto w = paths::write_atomic(file, text); !w) {
    logging::warn(kTarget, "blog fetch: cache write to {} failed: {}", shown, "write cache: " + w.error().message());
    // The posts on show are current, so this is a success; without a stored copy the next run has
    // to fetch again.
    return true;
  }
  logging::info(kTarget, "blog fetch: refreshed {} posts from {}", posts.size(), env.feed_url);
  return true;
}

namespace {
// Ends the Running state that trigger set. Each way out of a run has to pass through here, because
// trigger refuses to start while the status is Running.
void finish(const state::StateHandle& shared, FetchStatus status) {
  std::optional<state::RepaintHandle> repaint;
  {
    auto st = state::write_state(shared);
    st->blog_fetch_status = status;
    repaint = st->repaint_ctx;
  }
  if (repaint) repaint->request_repaint();
}
}  // namespace

void run(state::StateHandle shared) {
  // Shutdown is checked once, before any file or network work; this function does not interrupt a
  // run that has begun.
  if (state::shutdown_requested()) return finish(shared, FetchStatus::Idle);
  finish(shared, run_with(shared, default_environment()) ? FetchStatus::Done : FetchStatus::Failed);
}

void trigger(state::StateHandle shared) {
  {
    auto st = state::write_state(shared);
    // Test and set happen under one lock, so two callers at the same moment cannot both start a
    // thread. After Idle, Done or Failed a new run may start.
    if (st->blog_fetch_status == FetchStatus::Running) return;
    st->blog_fetch_status = FetchStatus::Running;
  }
  // The lambda captures its own copy of the handle, because the thread goes on after this function
  // has returned.
  if (auto started = platform::spawn_named("cv.blog.fetch", [shared] { run(shared); }); !started) {
    logging::warn(kTarget, "blog fetch thread spawn failed: {}", started.error());
    // No thread exists to reset the status, so it is done here; otherwise later triggers would all
    // be turned away.
    finish(shared, FetchStatus::Failed);
  }
}

}  // namespace plexa::backend::blog_fetch
