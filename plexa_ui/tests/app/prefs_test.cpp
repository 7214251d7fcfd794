/*
 * Checks how two kinds of saved settings pass between text and memory: the interface preferences,
 * held as one JSON object, and the recording form's fields, held per profile in a JSON file.
 * Tables feed literal text to each parser and match a fragment of the error, while round trips
 * compare whole values or strings. The recording tests follow the data onwards, from the
 * environment that picks a profile, through the form built from its entry, to saving and loading a
 * file. Environment and log are shared between tests, so guards restore the one and the other is
 * cleared before a step whose messages matter.
 */
#include "app/ui_prefs.hpp"
#include "paths/paths.hpp"
#include "support/test_env.hpp"
#include "ui/views/record/prefs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace plexa {
namespace {

using app::UiPrefs;
namespace rp = ui::views::record::prefs;

// The literals join into one object without spaces, its keys in the order to_json writes them, so
// the round trip can be compared as a whole string. Only pinned_apps comes back with different
// text.
constexpr const char* kFull =
    R"({"is_dark_mode":false,"sidebar_expanded":false,"connect_subtab":"NetworkLsl","show_diagnostics_footer":true,)"
    R"("skipped_plexa_version":"3.2.0","chat_open":true,"chat_placement":"Detached","light_variant":"Crisp2",)"
    R"("pinned_apps":["Viewer","Apps"],"selected_templates":{"p1":"template_orven"}})";

TEST(UiPrefsRead, FullObjectRoundTripsExactly) {
  auto p = UiPrefs::parse(kFull);
  // The streamed error() is evaluated only when the assertion fails, which is the only time the
  // result holds an error.
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->is_dark_mode);
  EXPECT_EQ(p->connect_subtab, app::ConnectSubTab::NetworkLsl);
  EXPECT_EQ(p->chat_placement, app::ChatPlacement::Detached);
  EXPECT_EQ(p->light_variant, app::LightVariant::Crisp2);
  // pinned_apps is written in ascending order.
  EXPECT_EQ(p->to_json(), R"({"is_dark_mode":false,"sidebar_expanded":false,"connect_subtab":"NetworkLsl",)"
                          R"("show_diagnostics_footer":true,"skipped_plexa_version":"3.2.0","chat_open":true,)"
                          R"("chat_placement":"Detached","light_variant":"Crisp2","pinned_apps":["Apps","Viewer"],)"
                          R"("selected_templates":{"p1":"template_orven"}})");
}

// Every member is written under the key it is read from: a changed value comes back from its text.
TEST(UiPrefsWrite, EveryMemberReadsBackAsWritten) {
  UiPrefs defaults;
  auto back = UiPrefs::parse(defaults.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, defaults);
  // A missing optional key reads as its default, so a round trip of defaults would not notice a
  // key that is written under one name and read under another. A member added to UiPrefs needs its
  // own line here, with a value other than its default.
  UiPrefs changed;
  changed.is_dark_mode = false;
  changed.sidebar_expanded = false;
  changed.connect_subtab = app::ConnectSubTab::SyntheticData;
  changed.show_diagnostics_footer = true;
  changed.skipped_plexa_version = "9.9.9";
  changed.chat_open = true;
  changed.chat_placement = app::ChatPlacement::Detached;
  changed.light_variant = app::LightVariant::Crisp2;
  changed.pinned_apps = {"Only"};
  changed.selected_templates = {{"p", "t"}};
  back = UiPrefs::parse(changed.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, changed);
}

TEST(UiPrefsRead, Table) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // Unknown keys and outer spaces are accepted, and so is an array that gives the members by
  // position, where three values are enough. Eleven values are one more than the ten members. The
  // number 1 does not pass for a boolean, and connect_subtab has no default to fall back on.
  const Case cases[] = {
      {R"({"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Corvana"})", nullptr},
      {R"(  {"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Corvana","extra":[1,{"a":2}]}  )", nullptr},
      {R"([true,false,"SyntheticData"])", nullptr},
      {R"({"is_dark_mode":true,"sidebar_expanded":true,"show_diagnostics_footer":true,"skipped_plexa_version":null,)"
       R"("chat_open":false,"chat_placement":"DockedRight","light_variant":"Crisp4","pinned_apps":[],)"
       R"("selected_templates":{}})",
       "missing field `connect_subtab`"},
      {R"({"is_dark_mode":true,"is_dark_mode":false,"sidebar_expanded":true,"connect_subtab":"Corvana"})",
       "duplicate field `is_dark_mode`"},
      {R"({"is_dark_mode":1,"sidebar_expanded":true,"connect_subtab":"Corvana"})", "invalid type for `is_dark_mode`"},
      {R"({"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Bluetooth"})", "unknown variant `Bluetooth`"},
      {R"({"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Corvana","light_variant":"Neon"})",
       "expected one of `BrandWhite`, `Classic`, `Crisp`, `Crisp3`, `Crisp4`, `Crisp2`"},
      {R"({"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Corvana"} x)", "parse error"},
      {R"("just text")", "invalid type"},
      {R"([true,false,"Corvana",false,null,false,"DockedRight","Crisp4",[],{},1])", "invalid length 11"},
  };
  for (const auto& c : cases) {
    auto p = UiPrefs::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(p) << c.text << ": " << p.error();
    } else {
      ASSERT_FALSE(p) << c.text;
      // Only a fragment has to match, so a parser may add a position or other detail around it.
      EXPECT_NE(p.error().find(c.error), std::string::npos) << p.error();
    }
  }
}

// "Classic" is still accepted as input but becomes Crisp4 at once, so the next save writes the new
// name and the old one is gone from the text.
TEST(UiPrefsRead, MissingOptionalMembersTakeDefaultsAndOldNamesReadAsCrisp4) {
  auto p = UiPrefs::parse(
      R"({"is_dark_mode":true,"sidebar_expanded":true,"connect_subtab":"Corvana","light_variant":"Classic"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->light_variant, app::LightVariant::Crisp4);
  EXPECT_EQ(p->pinned_apps, (std::set<std::string>{"Chatbot", "File Converter", "Viewer"}));
  EXPECT_FALSE(p->chat_open);
  EXPECT_NE(p->to_json().find(R"("light_variant":"Crisp4")"), std::string::npos);
}

// Keeps a variable's value from construction and puts it back on destruction, also when an
// assertion leaves the test early. It stores the name as a bare pointer, so pass a literal or
// something that outlives the guard.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate what getenv returned. An unset
    // variable leaves old_ without a value, which the destructor tells apart from a variable set
    // to the empty string.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  void set(const char* v) { v ? setenv(name_, v, 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RecordPrefs, ProfileKey) {
  EnvGuard profile("CVPLEXA_PROFILE"), user("USER"), username("USERNAME");
  struct Case {
    const char *profile, *user, *username, *key;
  };
  // A blank CVPLEXA_PROFILE is passed over, but one with other characters is used untrimmed, as "
  // lab " shows. USER counts as soon as it is set: an empty USER gives the empty key and never
  // reaches "bob".
  const Case cases[] = {
      {" lab ", "ann", "bob", " lab "},
      {"  ", "ann", "bob", "ann"},
      {nullptr, "", "bob", ""},
      {nullptr, nullptr, "bob", "bob"},
      {nullptr, nullptr, nullptr, "default"},
  };
  for (const auto& c : cases) {
    profile.set(c.profile);
    user.set(c.user);
    username.set(c.username);
    EXPECT_EQ(rp::profile_key(), c.key);
  }
}

TEST(RecordPrefs, DeserializeTable) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The version must be an integer that fits 32 unsigned bits: 4294967296 is 2^32, one too many,
  // and 1.0 is refused although it is whole. The version may be absent, whereas task must be
  // present even when it is empty.
  const Case cases[] = {
      {R"({"profiles":{"lab1":{"directory":"/d","subject":"7","task":"","run":"1"}}})", nullptr},
      {R"({"version":1,"profiles":{}})", nullptr},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {R"({"profiles":{"a":{"directory":"/d","directory":"/e","subject":"1","task":"","run":"1"}}})",
       "duplicate field `directory`"},
      {R"({"profiles":{"a":{"directory":"/d","subject":"1","run":"1"}}})", "missing field `task`"},
      {R"({"profiles":{"a":{"directory":"/d","subject":1,"task":"","run":"1"}}})", "subject"},
      {R"({"version":-1})", "version"},
      {R"({"version":4294967296})", "version"},
      {R"({"version":1.0})", "version"},
      {R"({"version":1} trailing)", "parse error"},
  };
  for (const auto& c : cases) {
    auto s = rp::RecordPrefsStore::deserialize(c.text);
    if (!c.error) {
      EXPECT_TRUE(s) << c.text << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    }
  }
  // A profile key given twice keeps its last entry; a missing session reads as empty.
  auto s = rp::RecordPrefsStore::deserialize(
      R"({"profiles":{"a":{"directory":"1","subject":"1","task":"","run":"1"},"a":{"directory":"2","subject":"1","task":"","run":"1"}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 0u);
  EXPECT_EQ(s->profiles.at("a").directory, "2");
  EXPECT_EQ(s->profiles.at("a").session, "");
}

TEST(RecordPrefs, SerializeOrderAndIndent) {
  rp::RecordPrefsStore s;
  s.version = 1;
  // RecordPrefs is filled by position as directory, session, subject, task, run, which is also the
  // order of the keys in the text.
  s.profiles["x"] = {"/d", "2", "3", "t", "4"};
  EXPECT_EQ(s.serialize(),
            "{\n  \"version\": 1,\n  \"profiles\": {\n    \"x\": {\n      \"directory\": \"/d\",\n      \"session\": "
            "\"2\",\n      \"subject\": \"3\",\n      \"task\": \"t\",\n      \"run\": \"4\"\n    }\n  }\n}");
}

TEST(RecordPrefs, StartFormFromProfile) {
  EnvGuard profile("CVPLEXA_PROFILE");
  profile.set("lab1");
  std::string def = rp::default_recordings_dir();
  // No store at all gives the default form and leaves hydrate_pending set.
  auto none = rp::start_form(std::nullopt);
  EXPECT_TRUE(none.hydrate_pending);
  EXPECT_EQ(none.form.directory, def);
  EXPECT_EQ(none.form.subject, "1");
  EXPECT_EQ(none.form.task, "");

  rp::RecordPrefsStore store;
  // The directory is trimmed. Blank session and run become "1", an empty task stays empty, and " 7
  // " keeps its spaces because it is not blank.
  store.profiles["lab1"] = {"  /data/rec ", "", " 7 ", "", "  "};
  auto f = rp::start_form(store);
  EXPECT_FALSE(f.hydrate_pending);
  EXPECT_EQ(f.form.directory, "/data/rec");
  EXPECT_EQ(f.form.session, "1");
  EXPECT_EQ(f.form.subject, " 7 ");
  EXPECT_EQ(f.form.task, "");
  EXPECT_EQ(f.form.run, "1");

  // The same entry under another key leaves the store non-empty, yet the form is pending again:
  // what counts is an entry for the current profile.
  store.profiles["other"] = store.profiles["lab1"];
  store.profiles.erase("lab1");
  EXPECT_TRUE(rp::start_form(store).hydrate_pending);
}

TEST(RecordPrefs, LegacyDirectoryMovesToDocuments) {
  EnvGuard profile("CVPLEXA_PROFILE");
  profile.set("legacy");
  std::filesystem::create_directories(paths::home_dir() / "Documents");
  std::string legacy = (paths::home_dir() / "CorvanaData").string();
  rp::RecordPrefsStore store;
  store.profiles["legacy"] = {legacy, "1", "1", "", "1"};
  EXPECT_EQ(rp::start_form(store).form.directory, (paths::home_dir() / "Documents" / "CorvanaData").string());
}

TEST(RecordPrefs, SaveKeepsOtherProfilesAndRefusesNewerFiles) {
  EnvGuard profile("CVPLEXA_PROFILE");
  profile.set("me");
  auto file = test::temp_home() / "rp" / "nested" / "plexa_ui_record_prefs.json";
  test::write_file(file, R"({"version":1,"profiles":{"you":{"directory":"/y","subject":"2","task":"","run":"1"}}})");
  // RecordForm puts subject before session, the reverse of RecordPrefs, so "3" is the subject here
  // and "4" the session. Different numbers make a swapped copy show up in the comparison with the
  // loaded entry below.
  rp::RecordForm form{"/m", "3", "4", "rest", "5"};
  EXPECT_EQ(rp::RecordPrefsStore::save_to(file, form), rp::SaveOutcome::Saved);
  auto back = rp::RecordPrefsStore::load_from(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->profiles.at("you").directory, "/y");
  EXPECT_EQ(back->profiles.at("me"), (rp::RecordPrefs{"/m", "4", "3", "rest", "5"}));
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "plexa_ui_record_prefs.json");  // no temporary file left
  }

  test::clear_log();
  const std::string newer = R"({"version":2,"profiles":{}})";
  test::write_file(file, newer);
  EXPECT_FALSE(rp::RecordPrefsStore::load_from(file));
  EXPECT_NE(test::log_text().find("is from a newer version (2 > 1); ignoring"), std::string::npos);
  // A newer file must survive byte for byte, so the save reads the version first and stops before
  // writing. Skipped is kept apart from Failed, which stands for a write that went wrong.
  EXPECT_EQ(rp::RecordPrefsStore::save_to(file, form), rp::SaveOutcome::Skipped);
  EXPECT_EQ(test::read_file(file), newer);
  EXPECT_NE(test::log_text().find("refusing to save so an older build cannot clobber it"), std::string::npos);

  test::write_file(file, "{broken");
  test::clear_log();
  EXPECT_FALSE(rp::RecordPrefsStore::load_from(file));
  EXPECT_NE(test::log_text().find("could not be read ("), std::string::npos);
  EXPECT_EQ(rp::RecordPrefsStore::save_to(file, form), rp::SaveOutcome::Saved);  // replaced by the current profile
  EXPECT_EQ(rp::RecordPrefsStore::load_from(file)->profiles.size(), 1u);
}

TEST(RecordPrefs, WriteFailureIsReportedForRetry) {
  // The parent "directory" is a file, so neither the directory nor the file can be made.
  auto blocker = test::temp_home() / "rp-blocked";
  test::write_file(blocker, "x");
  test::clear_log();
  EXPECT_EQ(rp::RecordPrefsStore::save_to(blocker / "plexa_ui_record_prefs.json", {"/d", "1", "1", "", "1"}),
            rp::SaveOutcome::Failed);
  EXPECT_NE(test::log_text().find("record prefs dir"), std::string::npos);
}

}  // namespace
}  // namespace plexa
