/*
 * Derives what the views show from loosely typed JSON: device names, template and montage labels,
 * channel counts, connected ports and missing metadata. display_name tries its candidates in order
 * of preference, handing identifiers to cv_name_from_id, which uses serial_suffix to split model
 * from serial. Montage labels run from source_montage_label through montage_label to
 * template_display_name and humanise. Types are checked before a member is used, so an unsuitable
 * one falls through to the next choice or to an empty result. Nothing is kept between calls except
 * a locale created once.
 */
#include "device_meta/device_meta.hpp"

#include "util/json_field.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace plexa::device_meta {

using nlohmann::json;
using util::trim;

namespace {

// A trimmed, non-empty string member, else none.
std::optional<std::string> text_member(const json& obj, const char* key) {
  return util::json_text(obj, key, {.trim = true, .non_blank = true});
}

// The result is a view into the caller's text and must not outlive it.
std::optional<std::string_view> nonblank(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Sets `len` to the byte length of the character at `i`, so that callers can step over separators
// longer than one byte.
bool is_separator_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t c;
  len = util::decode_utf8(s, i, c);
  return util::is_unicode_whitespace(c) || c == U'_' || c == U'-';
}

// Uses a locale object of its own, so the result does not depend on the locale the process has
// set. If that object cannot be created, characters beyond ASCII come back unchanged.
char32_t unicode_upper(char32_t c) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return static_cast<char32_t>(util::ascii_upper(static_cast<char>(c)));
  if (!loc) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
}

}  // namespace

// The model must be followed by at least one separator and then by more text. For model "ORVEN",
// "orven-_0042" gives "0042", while "ORVEN0042" and "ORVEN-" give none.
std::optional<std::string> serial_suffix(std::string_view text, std::string_view model) {
  if (model.empty() || model.size() > text.size()) return std::nullopt;
  if (!util::ascii_istarts_with(text, model) || text.size() == model.size()) return std::nullopt;
  // The model can come from a device description, so its length need not end on a character of
  // `text`; decoding must not start inside one.
  if (!util::is_char_boundary(text, model.size())) return std::nullopt;
  std::size_t i = model.size();
  std::size_t len = 0;
  if (!is_separator_at(text, i, len)) return std::nullopt;
  while (i < text.size() && is_separator_at(text, i, len)) i += len;
  if (i >= text.size()) return std::nullopt;
  return std::string(text.substr(i));
}

// The prefix is matched before trimming and only as "CV " or "cv ". Results take the table's
// spelling of the model: "cv orven-12" becomes "ORVEN 12" and a bare "orven" becomes "ORVEN".
std::optional<std::string> cv_name_from_id(std::string_view id) {
  if (id.size() >= 3 && (id.substr(0, 3) == "CV " || id.substr(0, 3) == "cv ")) id.remove_prefix(3);
  id = trim(id);
  for (auto model : kModelWords) {
    if (util::ascii_iequals(id, model)) return std::string(model);
  }
  for (auto model : kModelWords) {
    if (auto serial = serial_suffix(id, model)) return std::string(model) + " " + *serial;
  }
  return std::nullopt;
}

// Identifiers that contain a known model word win, in the order port, id, stream name. After them
// come the model member and then the raw texts, with the key as the last resort, so a non-empty
// key guarantees a non-empty name.
std::string display_name(std::string_view key, const json& value) {
  if (!value.is_object()) return std::string(key);
  auto source_port = text_member(value, "source_port");
  auto source_id = text_member(value, "source_id");
  auto lsl_name = text_member(value, "lsl_name");
  if (source_port) {
    if (auto n = cv_name_from_id(*source_port)) return *n;
  }
  if (source_id) {
    if (auto n = cv_name_from_id(*source_id)) return *n;
  }
  // 8 is the length of "_corvana". The loop then drops one trailing model word:
  // "ORVEN-0042_ORVEN_corvana" shrinks to "ORVEN-0042" and yields "ORVEN 0042"; without that step
  // the serial would read "0042_ORVEN".
  if (lsl_name && util::ascii_iends_with(*lsl_name, "_corvana") &&
      util::is_char_boundary(*lsl_name, lsl_name->size() - 8)) {
    std::string_view rest = std::string_view(*lsl_name).substr(0, lsl_name->size() - 8);
    for (auto model : kModelWords) {
      std::size_t tail = model.size() + 1;
      if (rest.size() >= tail && util::is_char_boundary(rest, rest.size() - tail) && rest[rest.size() - tail] == '_' &&
          util::ascii_iequals(rest.substr(rest.size() - model.size()), model)) {
        rest = rest.substr(0, rest.size() - tail);
        break;
      }
    }
    if (auto n = cv_name_from_id(rest)) return *n;
  }
  // Reached also by models outside kModelWords: model "ABC" with stream name "abc_7" gives "ABC
  // 7", and without a matching stream name just "ABC".
  if (auto model = text_member(value, "model")) {
    if (lsl_name) {
      if (auto serial = serial_suffix(*lsl_name, *model)) return std::string(*model) + " " + *serial;
    }
    return std::string(*model);
  }
  if (lsl_name) return std::string(*lsl_name);
  if (auto n = text_member(value, "name")) return std::string(*n);
  if (source_port) return std::string(*source_port);
  if (source_id) return std::string(*source_id);
  if (auto p = text_member(value, "port")) return std::string(*p);
  return std::string(key);
}

// Only the first character is raised and the rest keeps its case: "long_EEG" becomes "Long EEG".
std::string humanise(std::string_view key) {
  std::string replaced(key);
  for (char& c : replaced) {
    if (c == '_') c = ' ';
  }
  if (replaced.empty()) return replaced;
  char32_t first;
  std::size_t n = util::decode_utf8(replaced, 0, first);
  std::string out;
  if (first == U'\u00DF') {
    out = "SS";  // the one common letter whose upper case is two letters
  } else {
    util::append_utf8(out, unicode_upper(first));
  }
  // Continues after the first character's `n` bytes, which may differ in number from those of its
  // upper case.
  out.append(replaced, n, std::string::npos);
  return out;
}

// The family is dropped because the view already stands for it: with family "ORVEN",
// "template_orven" gives "Default" and "template_orven_bipolar" gives "Bipolar". Without a family
// the latter reads "Orven bipolar". Names lacking the prefix, and the bare prefix, come back
// trimmed but otherwise unchanged.
std::string template_display_name(std::string_view name, std::optional<std::string_view> family) {
  name = trim(name);
  if (name.empty()) return {};
  constexpr std::string_view prefix = "template_";
  if (name.substr(0, prefix.size()) != prefix || name == prefix) return std::string(name);
  std::string_view rest = name.substr(prefix.size());
  if (auto fam = nonblank(family)) {
    if (util::ascii_iequals(rest, *fam)) return "Default";
    // The length test asks for at least one character after the underscore, so that removing the
    // family never leaves an empty label.
    if (rest.size() > fam->size() + 1 && util::ascii_istarts_with(rest, *fam) && rest[fam->size()] == '_') {
      rest.remove_prefix(fam->size() + 1);
    }
  }
  return humanise(rest);
}

std::string montage_label(std::string_view name, std::optional<std::string_view> family,
                          std::optional<std::string_view> reference) {
  std::string out = template_display_name(name, family);
  if (auto ref = nonblank(reference)) {
    out += " \u00B7 ref ";
    out += *ref;
  }
  return out;
}

std::optional<std::string> source_montage_label(const json& description) {
  auto name = text_member(description, "source_template_name");
  if (!name) return std::nullopt;
  // The optional strings passed here are temporaries that live until the call ends; montage_label
  // returns a string of its own.
  return montage_label(*name, text_member(description, "source_template"),
                       text_member(description, "source_reference"));
}

// The label follows the order of `kinds`, not of the input: ["EMG", "eeg ", "EEG", "x"] gives
// "EEG/EMG" and 3. An array without a known kind gives "Signal" and 0, whereas a missing array
// gives none.
std::optional<std::pair<std::string, std::size_t>> modality_counts(const json& description) {
  if (!description.is_object()) return std::nullopt;
  auto it = description.find("channels_type");
  if (it == description.end() || !it->is_array()) return std::nullopt;
  constexpr std::array<std::string_view, 4> kinds = {"EEG", "EOG", "EMG", "ECG"};
  std::array<std::size_t, 4> counts{};
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    std::string t = util::ascii_upper(trim(e.get_ref<const std::string&>()));
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (t == kinds[k]) ++counts[k];
    }
  }
  std::string label;
  std::size_t total = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (counts[k] == 0) continue;
    if (!label.empty()) label += "/";
    label += kinds[k];
    total += counts[k];
  }
  if (label.empty()) label = "Signal";
  return std::make_pair(label, total);
}

bool claims_too_many_channels(const json& d) {
  if (!d.is_object()) return false;
  // A negative or fractional count is not an unsigned number and leaves the decision to the lists.
  // Exactly kMaxChannels is still accepted.
  if (auto c = d.find("channels_count");
      c != d.end() && c->is_number_unsigned() && c->get<std::uint64_t>() > kMaxChannels)
    return true;
  // As the poller reads the lists: their text entries, the active names standing in for missing names.
  auto texts = [&](const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_array()) return std::size_t{0};
    return static_cast<std::size_t>(std::count_if(it->begin(), it->end(), [](const json& e) { return e.is_string(); }));
  };
  std::size_t names = texts("channels");
  if (names == 0) names = texts("active_channel_names");
  return std::max({names, texts("channels_type"), texts("channels_unit")}) > kMaxChannels;
}

// Holds both the member keys and their source ports, so a device is found by either.
std::set<std::string> connected_port_set(const json& devices_info) {
  std::set<std::string> out;
  if (!devices_info.is_object()) return out;
  for (const auto& [key, member] : devices_info.items()) {
    out.insert(key);
    if (const std::string* sp = util::json_string(member, "source_port")) out.insert(*sp);
  }
  return out;
}

// A single entry that is not a string voids both lists. Two empty lists also give none, so a
// result means that something is missing.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> metadata_missing(const json& description) {
  if (!description.is_object()) return std::nullopt;
  auto it = description.find("metadata_missing");
  if (it == description.end() || !it->is_object()) return std::nullopt;
  auto list = [&](const char* key) -> std::optional<std::vector<std::string>> {
    auto l = it->find(key);
    if (l == it->end() || !l->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *l) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  auto required = list("required");
  auto recommended = list("recommended");
  if (!required || !recommended) return std::nullopt;
  if (required->empty() && recommended->empty()) return std::nullopt;
  return std::make_pair(std::move(*required), std::move(*recommended));
}

// Moves to the candidate only when it is a Corvana template whose "template" text equals that of
// the current one. If the current name has no such entry or text, there is nothing to match and
// any Corvana candidate is taken. In other cases the current name stays.
std::string resolve_family_template(std::string_view current, std::optional<std::string_view> candidate,
                                    const std::map<std::string, json>& templates) {
  auto cand = nonblank(candidate);
  if (!cand || templates.empty()) return std::string(current);
  auto corvana = [&](std::string_view name) -> const json* {
    auto it = templates.find(std::string(name));
    if (it == templates.end() || !it->second.is_object()) return nullptr;
    const std::string* device = util::json_string(it->second, "device");
    if (!device || *device != "Corvana") return nullptr;
    return &it->second;
  };
  auto template_text = [](const json& t) { return util::json_text(t, "template"); };
  std::optional<std::string> remembered;
  if (const json* cur = corvana(current)) remembered = template_text(*cur);
  if (const json* c = corvana(*cand)) {
    if (!remembered || template_text(*c) == remembered) return std::string(*cand);
  }
  return std::string(current);
}

}  // namespace plexa::device_meta
