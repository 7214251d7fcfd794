/*
 * Keeps chat conversations in memory per user and mirrors them to one JSON file. The constructor
 * loads the file through parse, whose readers descend from bucket to conversation to message to
 * plot and reject the whole text at the first malformed part. set_user picks the bucket that later
 * calls work on. append_message gets a conversation from ensure_active, adds to it, moves it to
 * the front and calls persist, which serializes the entire payload and replaces the file. Code
 * that edits through bucket_mut or payload_mut has to call persist itself.
 */
#include "backend/chat_client/history.hpp"

#include "backend/chat_client/files.hpp"
#include "backend/chat_client/protocol.hpp"
#include "paths/paths.hpp"
#include "paths/set_aside.hpp"
#include "logging/log.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cwctype>

#include <locale.h>
#include <wctype.h>

namespace plexa::backend::chat_client::history {

namespace {
constexpr const char* kTarget = "plexa_ui::backend::chat_client::history";
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Full Unicode lower-casing through the C library's UTF-8 tables (independent of the process locale).
std::string unicode_lower(std::string_view s) {
  // Created on first use and kept for the life of the process. If the C library lacks this locale
  // the handle is null, and only code points below 128 are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    i += util::decode_utf8(s, i, c);
    util::append_utf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8))
                                : (c < 128 ? static_cast<char32_t>(util::ascii_lower(static_cast<char>(c))) : c));
  }
  return out;
}

// A record is an object (unknown keys skipped) or an array of its values in declared order.
struct Fields {
  // Held by reference, so the parsed document must outlive this object. The order of names also
  // fixes the array positions, and the readers ask for fields by that index.
  const Json& v;
  std::vector<const char*> names;
  const Json* get(std::size_t i) const {
    if (v.is_object()) {
      auto it = v.find(names[i]);
      return it == v.end() ? nullptr : &*it;
    }
    return i < v.size() ? &v[i] : nullptr;
  }
};

// An absent field leaves out untouched and fails only when required. A present null does not count
// as absent: it is not a string, so it fails.
bool read_text(const Json* j, std::string& out, bool required) {
  if (!j) return !required;
  if (!j->is_string()) return false;
  out = j->get<std::string>();
  return true;
}

// The size check applies to arrays only; a key missing from an object is caught later by
// read_text. Required fields must therefore come first in the declared order. For a message (6
// fields, 2 required), ["user","hi"] passes and ["user"] fails.
bool record_ok(const Json& v, std::size_t n_fields, std::size_t n_required) {
  if (v.is_object()) return true;
  return v.is_array() && v.size() >= n_required && v.size() <= n_fields;
}

std::optional<ChatQualityPlot> read_plot(const Json& v) {
  if (!record_ok(v, 3, 0)) return std::nullopt;
  Fields f{v, {"device_id", "device_name", "image_data_url"}};
  ChatQualityPlot p;
  if (!read_text(f.get(0), p.device_id, false) || !read_text(f.get(1), p.device_name, false) ||
      !read_text(f.get(2), p.image_data_url, false))
    return std::nullopt;
  return p;
}

// The role is taken as any string, without a check against the known roles. Indexes refer to the
// names list, so a new field belongs at its end, or stored arrays would be read into the wrong
// members.
std::optional<StoredMessage> read_message(const Json& v) {
  if (!record_ok(v, 6, 2)) return std::nullopt;
  Fields f{v, {"role", "text", "citations", "at_utc", "image_data_url", "quality_plots"}};
  StoredMessage m;
  if (!read_text(f.get(0), m.role, true) || !read_text(f.get(1), m.text, true) ||
      !read_text(f.get(3), m.at_utc, false) || !read_text(f.get(4), m.image_data_url, false))
    return std::nullopt;
  if (const Json* c = f.get(2)) {
    if (!c->is_array()) return std::nullopt;
    for (const auto& e : *c) {
      if (!e.is_string()) return std::nullopt;
      m.citations.push_back(e.get<std::string>());
    }
  }
  if (const Json* q = f.get(5)) {
    if (!q->is_array()) return std::nullopt;
    for (const auto& e : *q) {
      auto p = read_plot(e);
      if (!p) return std::nullopt;
      m.quality_plots.push_back(std::move(*p));
    }
  }
  return m;
}

std::optional<Conversation> read_conversation(const Json& v) {
  if (!record_ok(v, 5, 1)) return std::nullopt;
  Fields f{v, {"session_id", "title", "created_at_utc", "updated_at_utc", "messages"}};
  Conversation c;
  if (!read_text(f.get(0), c.session_id, true) || !read_text(f.get(1), c.title, false) ||
      !read_text(f.get(2), c.created_at_utc, false) || !read_text(f.get(3), c.updated_at_utc, false))
    return std::nullopt;
  if (const Json* ms = f.get(4)) {
    if (!ms->is_array()) return std::nullopt;
    for (const auto& e : *ms) {
      auto m = read_message(e);
      if (!m) return std::nullopt;
      c.messages.push_back(std::move(*m));
    }
  }
  return c;
}

std::optional<UserBucket> read_bucket(const Json& v) {
  if (!record_ok(v, 2, 0)) return std::nullopt;
  Fields f{v, {"active", "conversations"}};
  UserBucket b;
  if (!read_text(f.get(0), b.active, false)) return std::nullopt;
  if (const Json* cs = f.get(1)) {
    if (!cs->is_array()) return std::nullopt;
    for (const auto& e : *cs) {
      auto c = read_conversation(e);
      if (!c) return std::nullopt;
      b.conversations.push_back(std::move(*c));
    }
  }
  return b;
}

// Keys are written in the order read_plot declares them, and ordered_json keeps that order in the
// file.
OJson plot_json(const ChatQualityPlot& p) {
  OJson j;
  j["device_id"] = p.device_id;
  j["device_name"] = p.device_name;
  j["image_data_url"] = p.image_data_url;
  return j;
}
}  // namespace

const char* file_name(ChatEnvironment env) {
  return env == ChatEnvironment::Development ? "chat_history_dev.json" : "chat_history.json";
}

// Titles that match here may still be replaced by append_message, so the default "New Chat" has to
// keep matching.
bool is_placeholder_title(std::string_view title) {
  std::string_view t = util::trim(title);
  return t.empty() || util::ascii_iequals(t, "new chat");
}

std::string new_session_id() {
  std::uint64_t counter = protocol::REQUEST_COUNTER.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t t = protocol::unix_nanos(protocol::now()) << 8;
  // The shift leaves the low 8 bits of t zero, so the last two hex digits are the counter's low
  // byte: counter 1 ends in "01", and ids made in the same clock tick still differ while that byte
  // does. The mask keeps 48 bits, which the format pads to 12 digits.
  return fmt::format("chatbot-{:012x}", (counter ^ t) & 0xFFFF'FFFF'FFFFULL);
}

std::string bucket_key(std::string_view email) {
  std::string_view e = util::trim(email);
  if (e.empty()) return "local";
  // The prefix keeps signed-in users apart from the "local" bucket, and lowering the case lets
  // differently typed forms of one address share a bucket.
  return "email:" + unicode_lower(e);
}

std::string title_from(std::string_view text) {
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = util::decode_utf8(text, i, c);
    if (util::is_unicode_whitespace(c))
      flush();
    else
      word.append(text.substr(i, n));
    i += n;
  }
  flush();
  // Text of white space alone yields the placeholder, so the next user message gets another chance
  // to name the conversation.
  if (joined.empty()) return "New Chat";
  std::size_t chars = 0;
  std::size_t cut67 = 0;
  for (std::size_t i = 0; i < joined.size(); ++chars) {
    char32_t c = 0;
    i += util::decode_utf8(joined, i, c);
    // i has already moved past the current character, so this records the byte offset after the
    // 67th one and the cut never splits a UTF-8 sequence. A title of 70 characters is kept whole;
    // one of 71 becomes 67 plus three dots, again 70.
    if (chars + 1 == 67) cut67 = i;
  }
  if (chars <= 70) return joined;
  return joined.substr(0, cut67) + "...";
}

std::string serialize(const StorePayload& payload) {
  OJson root;
  // Starts as an explicit object because a default value would be written as null when there are
  // no users, and parse rejects a null by_user. The arrays below are initialized for the same
  // reason.
  OJson by_user = OJson::object();
  for (const auto& [key, b] : payload.by_user) {
    OJson bj;
    bj["active"] = b.active;
    OJson convs = OJson::array();
    for (const auto& c : b.conversations) {
      OJson cj;
      cj["session_id"] = c.session_id;
      cj["title"] = c.title;
      cj["created_at_utc"] = c.created_at_utc;
      cj["updated_at_utc"] = c.updated_at_utc;
      OJson msgs = OJson::array();
      for (const auto& m : c.messages) {
        OJson mj;
        mj["role"] = m.role;
        mj["text"] = m.text;
        mj["citations"] = m.citations;
        mj["at_utc"] = m.at_utc;
        mj["image_data_url"] = m.image_data_url;
        OJson plots = OJson::array();
        for (const auto& p : m.quality_plots) plots.push_back(plot_json(p));
        mj["quality_plots"] = std::move(plots);
        msgs.push_back(std::move(mj));
      }
      cj["messages"] = std::move(msgs);
      convs.push_back(std::move(cj));
    }
    bj["conversations"] = std::move(convs);
    by_user[key] = std::move(bj);
  }
  root["by_user"] = std::move(by_user);
  return root.dump(2);
}

// An empty object or array, or one without by_user, gives an empty store. No value is returned for
// invalid text or a wrong shape at any depth, so a damaged store is never loaded in part.
std::optional<StorePayload> parse(std::string_view text) {
  auto parsed = util::parse_json_strict(text, [](const std::vector<std::string>&) { return true; });
  if (!parsed || !record_ok(*parsed, 1, 0)) return std::nullopt;
  Fields f{*parsed, {"by_user"}};
  StorePayload p;
  if (const Json* bu = f.get(0)) {
    if (!bu->is_object()) return std::nullopt;
    for (const auto& [k, v] : bu->items()) {
      auto b = read_bucket(v);
      if (!b) return std::nullopt;
      p.by_user.emplace(k, std::move(*b));
    }
  }
  return p;
}

History::History(ChatEnvironment env, const std::optional<fs::path>& dir) {
  if (!dir) return;
  path_ = *dir / file_name(env);
  auto text = files::read_private(*path_, paths::kMaxHistoryBytes);
  std::string why;
  if (!text) {
    // A missing file is the normal first start: path_ stays set, and the first persist creates the
    // file.
    if (text.error().first == files::ReadFailure::Missing) return;
    why = files::describe(text.error(), paths::kMaxHistoryBytes);
  } else if (auto p = parse(*text)) {
    payload_ = std::move(*p);
    return;
  } else {
    why = "damaged or not a history store";
  }
  // Keep a damaged file for the user instead of overwriting it with an empty store.
  if (!paths::move_aside(*path_, "chat: history file", why)) {
    logging::error(kTarget, "chat: history stays in memory");
    // Without a path persist does nothing, so the file that could not be moved is not overwritten.
    path_.reset();
  }
}

void History::set_user(std::string_view email) { key_ = bucket_key(email); }

// Creates an empty bucket when the current user has none; bucket_ref returns null instead and
// changes nothing.
UserBucket& History::bucket_mut() { return payload_.by_user[key_]; }

const UserBucket* History::bucket_ref() const {
  auto it = payload_.by_user.find(key_);
  return it == payload_.by_user.end() ? nullptr : &it->second;
}

// Returns the id of a conversation that exists in the current bucket. A stale or empty active id
// falls back to the first conversation, and that choice reaches the file only with the next
// persist; a newly created conversation is saved at once.
std::string History::ensure_active() {
  UserBucket& b = bucket_mut();
  if (!b.active.empty() && std::any_of(b.conversations.begin(), b.conversations.end(),
                                       [&](const Conversation& c) { return c.session_id == b.active; }))
    return b.active;
  if (!b.conversations.empty()) {
    b.active = b.conversations.front().session_id;
    return b.active;
  }
  std::string now = protocol::utc_now_iso();
  Conversation c{new_session_id(), "New Chat", now, now, {}};
  // The id is copied before c is moved into the list.
  b.active = c.session_id;
  b.conversations.insert(b.conversations.begin(), std::move(c));
  std::string id = b.active;
  persist();
  return id;
}

void History::append_message(ChatRole role, std::string text, std::vector<std::string> citations,
                             std::vector<ChatQualityPlot> plots) {
  std::string active = ensure_active();
  std::string now = protocol::utc_now_iso();
  UserBucket& b = bucket_mut();
  auto it = std::find_if(b.conversations.begin(), b.conversations.end(),
                         [&](const Conversation& c) { return c.session_id == active; });
  if (it != b.conversations.end()) {
    // The title is derived before text is moved into the message below; the other way round it
    // would be built from a moved-from string.
    if (role == ChatRole::User && is_placeholder_title(it->title)) it->title = title_from(text);
    it->messages.push_back({to_string(role), std::move(text), std::move(citations), now, {}, std::move(plots)});
    // Drops the oldest messages: with 201 stored, the first one is erased and 200 remain.
    if (it->messages.size() > kMaxMessages)
      it->messages.erase(it->messages.begin(), it->messages.end() - static_cast<std::ptrdiff_t>(kMaxMessages));
    // Must precede the rotation, after which the iterator refers to a different conversation.
    // Rotating [A, B, C] at C gives [C, A, B], so the others keep their order.
    it->updated_at_utc = now;
    if (it != b.conversations.begin()) std::rotate(b.conversations.begin(), it, it + 1);
  }
  persist();
}

void History::persist() {
  if (!path_) return;
  std::string text;
  // dump throws on text that is not valid UTF-8. That save is skipped, leaving the file as it was
  // and the conversation in memory.
  try {
    text = serialize(payload_);
  } catch (const std::exception& e) {
    logging::warn(kTarget, "chat: history serialize failed: {}", e.what());
    return;
  }
  if (auto d = files::ensure_private_dir(path_->parent_path()); !d) {
    logging::warn(kTarget, "chat: history persist failed: {}", d.error().message());
    return;
  }
  if (auto w = files::write_private(*path_, text); !w)
    logging::warn(kTarget, "chat: history persist failed: {}", w.error().message());
}

}  // namespace plexa::backend::chat_client::history
