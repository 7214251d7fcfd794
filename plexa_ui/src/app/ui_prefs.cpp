/*
 * Converts the UI preferences to and from JSON using one table that pairs each stored key with a
 * reader and a writer. Parsing accepts an object, matched by key, or an array, matched by table
 * position, and fills a local value that is returned only if nothing failed. Writing walks the
 * same table, so both directions agree on keys and order. The table is built on first use and is
 * constant afterwards.
 */
#include "app/ui_prefs.hpp"
#include "ui/views/apps/apps.hpp"

#include "util/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace plexa::app {

using nlohmann::json;

// Forwards to the apps page, so that the default of UiPrefs::pinned_apps is defined in one place.
std::set<std::string> default_pinned_apps() { return ui::views::apps::default_pinned_apps(); }

namespace {

using Result = std::expected<void, std::string>;

// Builds the type errors for single members: a number stored under chat_open gives "invalid type
// for `chat_open`: expected a boolean".
Result want(bool ok, const char* key, const char* kind) {
  if (ok) return {};
  return std::unexpected(std::string("invalid type for `") + key + "`: expected " + kind);
}

using Written = nlohmann::ordered_json;

// One stored member: its key, whether a stored object must hold it, and how it is read and written.
struct Member {
  // Only the pointer is kept, here and in the readers, so it must refer to text that outlives the
  // table, such as a string literal.
  const char* key;
  bool required;
  // Checks the value first and assigns the field only when it is valid.
  std::function<Result(UiPrefs&, const json&)> read;
  std::function<Written(const UiPrefs&)> write;
};

// The field is a template argument, so the reader and the writer made here cannot end up on
// different fields.
template <bool UiPrefs::*Field>
Member bool_member(const char* key, bool required) {
  return {key, required,
          [key](UiPrefs& p, const json& v) -> Result {
            if (auto r = want(v.is_boolean(), key, "a boolean"); !r) return r;
            p.*Field = v.get<bool>();
            return {};
          },
          [](const UiPrefs& p) { return Written(p.*Field); }};
}

// An enum stored by name; `names` in the order the error message lists them (aliases included). It
// is written under the name to_string gives.
template <class E, E UiPrefs::*Field>
Member variant_member(const char* key, bool required, std::vector<std::pair<const char*, E>> names) {
  return {key, required,
          [key, names = std::move(names)](UiPrefs& p, const json& v) -> Result {
            if (auto r = want(v.is_string(), key, "a string"); !r) return r;
            const auto& s = v.get_ref<const std::string&>();
            // The match is exact, including case. Several names may give the same value: "Classic"
            // is read as Crisp4, and the next save stores the name that to_string gives for
            // Crisp4.
            for (const auto& [name, value] : names) {
              if (s == name) {
                p.*Field = value;
                return {};
              }
            }
            std::string msg = "unknown variant `" + s + "`, expected one of ";
            // Only the first name goes without a leading comma. For chat_placement with "Left" the
            // text is "unknown variant `Left`, expected one of `DockedRight`, `Detached`".
            for (std::size_t i = 0; i < names.size(); ++i) msg += (i ? ", `" : "`") + std::string(names[i].first) + "`";
            return std::unexpected(msg);
          },
          [](const UiPrefs& p) { return Written(to_string(p.*Field)); }};
}

// In stored order, which is also the order of the positional form.
const std::vector<Member>& members() {
  // A new member belongs at the end and should not be required: inserting one earlier shifts the
  // meaning of stored arrays, and a required one makes preferences saved without it unreadable.
  static const std::vector<Member> m = {
      bool_member<&UiPrefs::is_dark_mode>("is_dark_mode", true),
      bool_member<&UiPrefs::sidebar_expanded>("sidebar_expanded", true),
      variant_member<ConnectSubTab, &UiPrefs::connect_subtab>("connect_subtab", true,
                                                              {{"Corvana", ConnectSubTab::Corvana},
                                                               {"NetworkLsl", ConnectSubTab::NetworkLsl},
                                                               {"SyntheticData", ConnectSubTab::SyntheticData}}),
      bool_member<&UiPrefs::show_diagnostics_footer>("show_diagnostics_footer", false),
      {"skipped_plexa_version", false,
       [](UiPrefs& p, const json& v) -> Result {
         // Null is how the writer stores "no version skipped", so it has to be accepted and must
         // clear the field.
         if (v.is_null()) {
           p.skipped_plexa_version.reset();
           return {};
         }
         if (auto r = want(v.is_string(), "skipped_plexa_version", "a string or null"); !r) return r;
         p.skipped_plexa_version = v.get<std::string>();
         return {};
       },
       [](const UiPrefs& p) { return p.skipped_plexa_version ? Written(*p.skipped_plexa_version) : Written(nullptr); }},
      bool_member<&UiPrefs::chat_open>("chat_open", false),
      variant_member<ChatPlacement, &UiPrefs::chat_placement>(
          "chat_placement", false,
          {{"DockedRight", ChatPlacement::DockedRight}, {"Detached", ChatPlacement::Detached}}),
      // Older builds stored the light theme under other names; all of them are Crisp4 now.
      variant_member<theme::LightVariant, &UiPrefs::light_variant>("light_variant", false,
                                                                   {{"BrandWhite", theme::LightVariant::Crisp4},
                                                                    {"Classic", theme::LightVariant::Crisp4},
                                                                    {"Crisp", theme::LightVariant::Crisp4},
                                                                    {"Crisp3", theme::LightVariant::Crisp4},
                                                                    {"Crisp4", theme::LightVariant::Crisp4},
                                                                    {"Crisp2", theme::LightVariant::Crisp2}}),
      {"pinned_apps", false,
       [](UiPrefs& p, const json& v) -> Result {
         if (auto r = want(v.is_array(), "pinned_apps", "an array of strings"); !r) return r;
         // Collected in a local set, so a bad element halfway through leaves p.pinned_apps as it
         // was. Repeated names collapse into one; an empty array is valid and means that nothing
         // is pinned, which differs from a missing key, where the default pins stay.
         std::set<std::string> apps;
         for (const auto& e : v) {
           if (auto r = want(e.is_string(), "pinned_apps", "an array of strings"); !r) return r;
           apps.insert(e.get<std::string>());
         }
         p.pinned_apps = std::move(apps);
         return {};
       },
       [](const UiPrefs& p) {
         Written a = Written::array();
         // A std::set iterates in sorted order, so the same pins always give the same text.
         for (const auto& app : p.pinned_apps) a.push_back(app);
         return a;
       }},
      {"selected_templates", false,
       [](UiPrefs& p, const json& v) -> Result {
         if (auto r = want(v.is_object(), "selected_templates", "an object of strings"); !r) return r;
         // Filled completely before it replaces the field, as for pinned_apps; one value that is
         // not a string rejects the whole object.
         std::map<std::string, std::string> m;
         for (const auto& [k, e] : v.items()) {
           if (auto r = want(e.is_string(), "selected_templates", "an object of strings"); !r) return r;
           m[k] = e.get<std::string>();
         }
         p.selected_templates = std::move(m);
         return {};
       },
       [](const UiPrefs& p) {
         Written o = Written::object();
         for (const auto& [k, v] : p.selected_templates) o[k] = v;
         return o;
       }},
  };
  return m;
}

}  // namespace

std::expected<UiPrefs, std::string> UiPrefs::parse(std::string_view text) {
  // A repeated member is an error in the preferences object; inside selected_templates the last
  // entry wins, as for any map.
  auto doc = util::parse_json_strict(text, [](const std::vector<std::string>& path) { return path.empty(); });
  if (!doc) return std::unexpected(doc.error());
  // Starts with the default values, and these remain for each optional member the text does not
  // hold.
  UiPrefs p;
  std::vector<bool> seen(members().size());
  if (doc->is_object()) {
    // Loops over the table and not over the document, so unknown keys are ignored, and with
    // several bad values the error names the first in table order.
    for (std::size_t i = 0; i < members().size(); ++i) {
      const Member& m = members()[i];
      auto it = doc->find(m.key);
      if (it == doc->end()) continue;
      seen[i] = true;
      if (auto r = m.read(p, *it); !r) return std::unexpected(r.error());
    }
  } else if (doc->is_array()) {
    // A longer array has values with no member to go to, and indexing the table with them would
    // run past its end. A shorter one is fine as long as it covers the required members.
    if (doc->size() > members().size()) {
      return std::unexpected("invalid length " + std::to_string(doc->size()) + ", expected " +
                             std::to_string(members().size()) + " elements");
    }
    for (std::size_t i = 0; i < doc->size(); ++i) {
      seen[i] = true;
      if (auto r = members()[i].read(p, (*doc)[i]); !r) return std::unexpected(r.error());
    }
  } else {
    return std::unexpected(std::string("invalid type: expected a JSON object"));
  }
  // The required members are the first three. The array [true, false] therefore fails with
  // "missing field `connect_subtab`", and an empty object fails on `is_dark_mode`.
  for (std::size_t i = 0; i < members().size(); ++i) {
    if (members()[i].required && !seen[i])
      return std::unexpected(std::string("missing field `") + members()[i].key + "`");
  }
  return p;
}

std::string UiPrefs::to_json() const {
  Written o = Written::object();
  // The ordered JSON type keeps the order of insertion, so the keys come out in table order.
  // Optional members are written too, even when they hold their defaults.
  for (const Member& m : members()) o[m.key] = m.write(*this);
  // Throws when a string is not valid UTF-8; PlexaApp::save catches that.
  return o.dump();
}

}  // namespace plexa::app
