/*
 * Checks the logic behind the connect view: template names and families, the rules for saving and
 * deleting templates, the editable channel tables, and the rows of the info window. The cases feed
 * small JSON records to functions and table models and compare what comes back, so no window is
 * drawn. The tables follow a load, edit and write-back path on the same JSON value. Two tests run
 * /usr/bin/python3 as a reference, one for JSON text and one for the MNE electrode montage, so
 * they need that interpreter and the mne package.
 */
#include "stream_metadata/stream_metadata.hpp"
#include "support/test_env.hpp"
#include "ui/views/connect/info.hpp"
#include "ui/views/connect/device_card/channel_list.hpp"
#include "ui/views/connect/rules.hpp"
#include "ui/views/connect/templates.hpp"
#include "viewer/impedance/positions.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace plexa::ui::views::connect {
namespace {

using nlohmann::json;
using namespace templates;

// Three records share the model "orven", one has another model and one has no "template" field at
// all. Later tests rely on these shapes: "template_orven_A" is the read-only one, and the family
// size of three is checked by count, so adding an "orven" record here changes their expected
// results.
TemplateMap sample_map() {
  return {
      {"template_orven", {{"device", "Corvana"}, {"template", "orven"}, {"template_name", "template_orven"}}},
      {"template_orven_b", {{"device", "Corvana"}, {"template", "orven"}}},
      {"template_orven_A", {{"device", "Corvana"}, {"template", "orven"}, {"templateReadOnly", true}}},
      {"template_taska", {{"device", "Corvana"}, {"template", "taska"}}},
      {"template_nomodel", {{"device", "Corvana"}}},
  };
}

TEST(TemplateFamily, NamesLabelsAndCounts) {
  auto map = sample_map();
  auto records = plexa::state::records::parse_templates(map);
  // The order is by bytes: the shorter name comes first, then "A" (0x41) before "b" (0x62).
  EXPECT_EQ(family_template_names(records, "orven"),
            (std::vector<std::string>{"template_orven", "template_orven_A", "template_orven_b"}));
  // The model is matched with its exact case, so "ORVEN" finds no family.
  EXPECT_TRUE(family_template_names(records, "ORVEN").empty());

  // The label drops "template_" and the model from the key, leaving "sleep_cap", which reads
  // "Sleep cap". Two of the three active flags are true, giving "2 ch", and the reference is
  // trimmed before it is shown.
  json t = {{"template", "orven"}, {"active", {true, false, true}}, {"reference", " Fz "}};
  EXPECT_EQ(plexa::state::records::template_label("template_orven_sleep_cap", t),
            "Sleep cap \u00b7 2 ch \u00b7 ref Fz");
  EXPECT_EQ(plexa::state::records::template_label("template_orven", json{{"template", "orven"}}), "Default");
  // Channels are counted from boolean true values, so the numbers 1, 0, 1 count as 0 channels.
  EXPECT_EQ(plexa::state::records::template_label("x", json{{"active", {1, 0, 1}}}), "x \u00b7 0 ch");
  EXPECT_EQ(plexa::state::records::template_label("x", json{{"channels", {"a", "b", "c", "d", "e", "f", "g", "h"}}}),
            "x \u00b7 8 ch");
  // An "active" list decides the count even when it is empty. The length of "channels" is used
  // when "active" is absent, as in the case before.
  EXPECT_EQ(plexa::state::records::template_label("x", json{{"active", json::array()}, {"channels", {"a"}}}),
            "x \u00b7 0 ch");
  EXPECT_EQ(plexa::state::records::template_label("x", json{{"reference", "   "}}), "x");
  // A reference that is not a string is left out of the label, just as a blank one is.
  EXPECT_EQ(plexa::state::records::template_label("x", json{{"reference", 3}}), "x");
  // A template that is not an object has no model to strip, so "orven" stays in the label.
  EXPECT_EQ(plexa::state::records::template_label("template_orven_x", json(5)), "Orven x");
  // With neither list present the count is empty rather than 0, so a label can leave the channel
  // part out.
  EXPECT_EQ(channel_count(json::object()), std::nullopt);
}

// Model names are compared with their exact case. "Orven" and a missing model both get the
// fallback row: 250 as the sole rate, with Fp1 and Fp2.
TEST(TemplateFamily, ModelTables) {
  struct Case {
    std::optional<std::string> model;
    std::vector<std::int64_t> rates;
    const char* ref;
    const char* gnd;
  } cases[] = {
      {"zuna8", {250, 500, 1000, 2000}, "Fp1", "Fp2"},
      {"orven", {250, 500, 1000}, "Fpz", "Fpz"},
      {"taska", {250, 500}, "Fp1", "Fp2"},
      {"pelvo", {250, 500}, "Fp1", "Fp2"},
      {"korda", {250, 500}, "Fp1", "Fp2"},
      {"Orven", {250}, "Fp1", "Fp2"},
      {std::nullopt, {250}, "Fp1", "Fp2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(srate_choices(c.model), c.rates);
    EXPECT_EQ(default_reference(c.model), c.ref);
    EXPECT_EQ(default_ground(c.model), c.gnd);
  }
  // A stored gain is shown as the closest value on offer, and a tie goes to the lower one: 3 lies
  // midway between 2 and 4 and gives 2, 10 lies midway between 8 and 12 and gives 8. Values
  // outside the range end at 1 or 12.
  struct G {
    std::int64_t in, shown;
  } gains[] = {{3, 2}, {5, 4}, {10, 8}, {7, 6}, {12, 12}, {100, 12}, {-4, 1}, {0, 1}, {8, 8}};
  for (auto g : gains) EXPECT_EQ(nearest_gain(g.in), g.shown) << g.in;
}

// Typed text becomes a full key. A prefix the user already typed is not doubled, so "orven_cap"
// and "template_orven_cap" lead to the same key. Surrounding blanks are trimmed, while blanks
// inside the name stay. A refused name may still yield a key, which lets the caller show the key
// and the reason together.
TEST(TemplateKey, SaveAsNewRule) {
  auto map = sample_map();
  struct Case {
    const char* typed;
    std::optional<std::string> key;
    bool ok;
  } cases[] = {
      {"cap1", "template_orven_cap1", true},
      {"orven_cap", "template_orven_cap", true},
      {"template_orven_cap", "template_orven_cap", true},
      {"orven", "template_orven", false},  // exists
      {"sleep cap", "template_orven_sleep cap", true},
      {"template_", "template_orven_", true},
      {" a.b-c_d ", "template_orven_a.b-c_d", true},
      {"../etc", "template_orven_../etc", false},
      {"a/b", "template_orven_a/b", false},
      {"a..b", "template_orven_a..b", false},
      {"caf\u00e9", "template_orven_caf\u00e9", false},
      {"tab\there", "template_orven_tab\there", false},
      // The length limit counts the typed text only (64 here), not the prefix the key gets.
      {"x234567890123456789012345678901234567890123456789012345678901234", std::nullopt, true},
      {" x234567890123456789012345678901234567890123456789012345678901234 ", std::nullopt, true},
      {"x2345678901234567890123456789012345678901234567890123456789012345", std::nullopt, false},
  };
  // A row without an expected key checks the verdict alone, which keeps the long names of the
  // length cases from being written twice.
  for (const auto& c : cases) {
    auto k = new_template_key(c.typed, "orven", map);
    if (c.key) { EXPECT_EQ(k.key, c.key) << c.typed; }
    // Saving needs both a key and no problem. Blank input gives neither, so it cannot be saved but
    // draws no complaint either.
    bool ok = k.key && !k.problem;
    EXPECT_EQ(ok, c.ok) << c.typed << " " << k.problem.value_or("");
    // A refused name that has a key must also carry a reason, or the user would see a key that
    // cannot be saved with no explanation.
    if (!c.ok && k.key) { EXPECT_TRUE(k.problem) << c.typed; }
  }
  EXPECT_FALSE(new_template_key("   ", "orven", map).key);  // no key, no "Will save as" line
  EXPECT_FALSE(new_template_key("   ", "orven", map).problem);
  EXPECT_EQ(new_template_key("orven", "orven", map).problem, "Template 'template_orven' already exists");
  // 65 characters are typed, one over the limit, and the message reports the typed number, not the
  // length of the key.
  EXPECT_EQ(new_template_key("x2345678901234567890123456789012345678901234567890123456789012345", "orven", map).problem,
            "The name may have at most 64 characters (65 typed)");
  // The message names the alphabet the rule really takes: no accented letters.
  for (const char* typed : {"\u00e4", "Stra\u00dfe", "\u65e5\u672c"})
    EXPECT_EQ(
        new_template_key(typed, "orven", map).problem,
        "Use only the letters a\u2013z and A\u2013Z (no accents), digits 0\u20139, spaces, \"_\", \".\" and \"-\"")
        << typed;
  EXPECT_EQ(new_template_key("a", "", {}).key, "template__a");  // no model type: typed text follows "template__"
}

TEST(TemplateKey, DeleteRule) {
  auto map = sample_map();
  EXPECT_FALSE(can_delete(map, "template_orven", "orven", 3));    // family default
  EXPECT_FALSE(can_delete(map, "template_orven_A", "orven", 3));  // read-only
  EXPECT_TRUE(can_delete(map, "template_orven_b", "orven", 3));
  // The same template could be deleted with 3 as the last argument. With 1 it is refused, although
  // it is neither read-only nor the default.
  EXPECT_FALSE(can_delete(map, "template_orven_b", "orven", 1));
}

// The second argument is a requested template and the first is the one to fall back on. A request
// for a name the map does not hold, such as "template_gone", selects the fallback instead of
// failing.
TEST(TemplateLists, ResolveAndMerge) {
  auto map = sample_map();
  auto l = resolve_template_lists("template_orven", std::string("template_gone"), map);
  EXPECT_EQ(l.selected, "template_orven");
  EXPECT_EQ(l.model, "orven");
  EXPECT_EQ(l.names.size(), 3u);
  l = resolve_template_lists("template_orven", std::string("template_orven_b"), map);
  EXPECT_EQ(l.selected, "template_orven_b");
  // A template that is not in the map gives no names and an empty object as the working copy, so
  // the merge below starts from nothing.
  l = resolve_template_lists("template_lsl", std::nullopt, map);
  EXPECT_TRUE(l.names.empty());
  EXPECT_EQ(l.working, json::object());
  // Without a record there is nothing to merge, and the result is empty rather than a copy of the
  // working template.
  EXPECT_FALSE(merge_record(l.working, nullptr));
  json rec = {{"name", "S"}, {"uid", "u"}};
  auto m = merge_record(l.working, &rec);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["uid"], "u");
  // A template without a model belongs to no family, so it is listed alone.
  l = resolve_template_lists("template_nomodel", std::nullopt, map);
  EXPECT_EQ(l.names, std::vector<std::string>{"template_nomodel"});
}

TEST(CorvanaTableModel, DisplayIsNormalisedButNothingChangesUntilEdited) {
  // The input is uneven on purpose: eight channels with one that is not a string, ten gains, a
  // rate this model does not offer, and no reference, ground or active list. The unrelated
  // "backend_flag" shows what happens to keys the table does not know.
  json t = {{"device", "Corvana"},
            {"template", "orven"},
            {"channels", {"Fz", 3, "Cz", "Pz", "O1", "O2", "T7", "T8"}},
            {"gain", {3, 5, 10, 8, 8, 8, 8, 8, 8, 8}},
            {"srate", 300},
            {"backend_flag", "keep"}};
  json before = t;
  auto c = CorvanaTable::from(t);
  EXPECT_FALSE(c.changed);
  EXPECT_EQ(c.names[1], "Unknown");
  EXPECT_EQ(c.reference, "Fpz");
  EXPECT_EQ(c.ground, "Fpz");
  // 300 is not among the rates for "orven" (250, 500, 1000), so 250 is shown.
  EXPECT_EQ(c.srate, 250);
  // shown_gain gives the nearest value on offer, so the stored 3 and 5 appear as 2 and 4.
  EXPECT_EQ(c.shown_gain(0), 2);
  EXPECT_EQ(c.shown_gain(1), 4);
  // The missing active list is filled to the eight channels, while the gain list keeps its ten
  // entries so that the two surplus values are not lost.
  EXPECT_EQ(c.active.size(), 8u);
  EXPECT_EQ(c.gain.size(), 10u);
  EXPECT_EQ(c.pins[3], 3);
  EXPECT_EQ(t, before);  // opening the editor touches nothing

  c.set_gain(1, 4);  // equal to the shown value: still written
  EXPECT_TRUE(c.changed);
  // Writing back stores the normalised view, not just the edited gain: the unknown name, the
  // default reference and the rate of 250 now reach the JSON as well. Unknown keys survive.
  c.write_back(t);
  EXPECT_EQ(t["gain"][1], 4);
  EXPECT_EQ(t["gain"].size(), 10u);
  EXPECT_EQ(t["active"], json(std::vector<bool>(8, true)));
  EXPECT_EQ(t["channels"][1], "Unknown");
  EXPECT_EQ(t["reference"], "Fpz");
  EXPECT_EQ(t["srate"], 250);
  EXPECT_EQ(t["backend_flag"], "keep");
  // The pins were filled in for display, but the template had no "pin" key and writing back does
  // not add one.
  EXPECT_FALSE(t.contains("pin"));
}

// Active entries may be booleans or numbers, and a toggle keeps the kind. The integer 2 counts as
// on and becomes 0, false becomes true, and 0.5 counts as off and becomes the integer 1.
TEST(CorvanaTableModel, BoolOrIntToggles) {
  json t = {{"device", "Corvana"},
            {"template", "korda"},
            {"channels", {"a", "b", "c"}},
            {"active", {2, false, 0.5}},
            {"srate", 500}};
  auto c = CorvanaTable::from(t);
  EXPECT_TRUE(c.is_on(c.active, 0));
  EXPECT_FALSE(c.is_on(c.active, 2));
  EXPECT_EQ(c.srate, 500);
  c.toggle(c.active, 0);
  EXPECT_EQ(c.active[0], 0);
  c.toggle(c.active, 1);
  EXPECT_EQ(c.active[1], true);
  c.toggle(c.active, 2);
  EXPECT_EQ(c.active[2], 1);
  c.toggle(c.active, 9);  // past the end: nothing
  EXPECT_EQ(c.active.size(), 3u);
}

// The channel list sets the length of the other columns. Phase is cut from six values to four and
// 400 is held at 360, frequency grows from two values to four with a minimum of 1, and amplitude
// -3 rises to 0. A missing or null function becomes "random".
TEST(SyntheticTableModel, CutExtendAndWriteBack) {
  json t = {{"device", "random"},
            {"channels", {"a", "b", "c", "d"}},
            {"phase", {1, 2, 3, 400, 5, 6}},
            {"functions", {"sin", nullptr, "square"}},
            {"frequency", {0, 20}},
            {"amplitude", {-3}}};
  auto s = SyntheticTable::from(t);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.functions, (std::vector<std::string>{"sin", "random", "square", "random"}));
  EXPECT_EQ(s.phase, (std::vector<std::int64_t>{1, 2, 3, 360}));
  EXPECT_EQ(s.frequency, (std::vector<std::int64_t>{1, 20, 1, 1}));
  EXPECT_EQ(s.amplitude[0], 0);
  // No edit was made and changed is false, yet write_back still stores the normalised columns. A
  // caller that wants an untouched template must check changed first.
  s.write_back(t);
  EXPECT_EQ(t["phase"].size(), 4u);
  EXPECT_EQ(t["functions"][1], "random");
  // Channels without an active list start switched off here, unlike in CorvanaTable, where they
  // start switched on.
  EXPECT_EQ(t["active"], json({false, false, false, false}));

  auto rows = synthetic_summary(json{{"channels", {"x", 2}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name, "Unknown");
  EXPECT_FALSE(rows[0].active);
  EXPECT_EQ(rows[0].function, "random");
  EXPECT_EQ(rows[0].phase, 0);
  // When "channels" is not a list there are no rows, instead of an error.
  EXPECT_TRUE(synthetic_summary(json{{"channels", 3}}).empty());
}

TEST(OverviewRows, ValuesAndOmissions) {
  auto rows_of = [](const json& rec) { return info::build_overview(rec); };
  // Returns the first row with the label, or nothing if there is none, so a shown value and an
  // omitted row can be checked with the same comparison.
  auto find = [](const std::vector<info::Row>& rows, const std::string& label) -> std::optional<std::string> {
    for (const auto& [l, v] : rows)
      if (l == label) return v;
    return std::nullopt;
  };
  // A blank lsl_name counts as missing, so the plain name is used instead.
  EXPECT_EQ(find(rows_of({{"lsl_name", "  "}, {"name", "EEG-1"}}).identity, "Name"), "EEG-1");
  EXPECT_EQ(find(rows_of({{"lsl_name", "Stream A"}, {"name", "EEG-1"}}).identity, "Name"), "Stream A");
  // A rate may be an integer or a float and loses a needless ".0". Zero and negative rates leave
  // the row out.
  struct Rate {
    json v;
    std::optional<std::string> want;
  } rates[] = {{250, "250 Hz"}, {250.0, "250 Hz"}, {62.5, "62.5 Hz"}, {0, std::nullopt}, {-5, std::nullopt}};
  for (const auto& r : rates) EXPECT_EQ(find(rows_of({{"srate", r.v}}).stream, "Sample rate"), r.want) << r.v;
  // A channel count must be a positive integer: 8.0 is left out because it is stored as a float.
  struct Count {
    json v;
    std::optional<std::string> want;
  } counts[] = {{0, std::nullopt}, {-2, std::nullopt}, {8.0, std::nullopt}, {8, "8"}};
  for (const auto& c : counts) EXPECT_EQ(find(rows_of({{"channels_count", c.v}}).stream, "Channels"), c.want);
  // The level is rounded, 87.5 to 88, but not limited to 100. A value too large for a 64-bit
  // integer ends at the largest one instead of overflowing in the conversion.
  EXPECT_EQ(find(rows_of({{"battery_level", 87.5}}).status, "Battery"), "88%");
  EXPECT_EQ(find(rows_of({{"battery_level", 120}}).status, "Battery"), "120%");
  EXPECT_EQ(find(rows_of({{"battery_level", 1e300}}).status, "Battery"), "9223372036854775807%");
  EXPECT_EQ(find(rows_of({{"is_connected", false}}).status, "Connected"), "No");
  EXPECT_TRUE(rows_of({{"channels", 8}, {"active_channel_names", {"a"}}}).channel_names.empty());
  // Names are trimmed, and entries that are blank or not strings are dropped.
  EXPECT_EQ(rows_of({{"active_channel_names", {" a ", 3, ""}}}).channel_names, std::vector<std::string>{"a"});
  auto empty = rows_of(json::object());
  EXPECT_TRUE(empty.identity.empty() && empty.stream.empty() && empty.status.empty());
}

// The reference serialiser is Python's json module.
std::string python_dump(const std::string& text) {
  auto in = test::temp_home() / "raw_in.json";
  auto out = test::temp_home() / "raw_out.json";
  // The text travels through a file, so the shell cannot alter its quotes and backslashes.
  test::write_file(in, text);
  // UTF-8 is named for both files so the result does not depend on the locale. Sorted keys, an
  // indent of 2 and unescaped non-ASCII text are the format that raw_json has to match byte for
  // byte.
  std::string cmd =
      "/usr/bin/python3 -c \"import json,sys; v=json.load(open(sys.argv[1],encoding='utf-8')); "
      "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(v, indent=2, sort_keys=True, "
      "ensure_ascii=False))\" " +
      in.string() + " " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return test::read_file(out);
}

// The fixtures cover where JSON writers tend to differ: empty containers, control characters, the
// limits of 64-bit integers, float notation such as 1e-07, negative zero, and the order of keys
// with mixed case and accents.
TEST(RawJson, MatchesPythonOnFixtures) {
  const char* fixtures[] = {
      R"({"b": 1, "a": []})",
      R"({"name": "Ünïcødé ✓ 電極", "nested": {"z": {}, "y": [1, 2.5, -3, true, false, null]}, "A": "caps"})",
      R"({"ctrl": "tab\tnl\nq\"bs\\ \u0001 \u007f", "big": 18446744073709551615, "neg": -9223372036854775808})",
      R"({"floats": [0.1, 1e-07, 123456789.125, 1e+22, -0.0, 5e-324], "emoji": "👁", "k": [[], {}, [[]]]})",
      R"([{"é": 1, "e": 2, "z": 3, "Z": 4, "_": 5}])",
  };
  for (const char* f : fixtures) {
    auto v = json::parse(f);
    auto ours = info::raw_json(v);
    ASSERT_TRUE(ours) << f;
    EXPECT_EQ(*ours, python_dump(f)) << f;
  }
  // Bytes that are not valid UTF-8 give an empty result rather than an exception.
  EXPECT_FALSE(info::raw_json(json(std::string("\xff\xfe"))));
}

TEST(MetadataRows, StatusesAndSections) {
  // The blank serial number and the one channel without a z coordinate are there to be treated as
  // missing. "model_variant" is marked as not applicable here and as required in the record below,
  // so the two claims compete.
  auto meta = stream_metadata::StreamMetadata::from_json(json{
      {"serial_number", "   "},
      {"not_applicable", {"model_variant"}},
      {"sampling_rate", 250.0},
      {"origin", "device"},
      {"cap", {{"name", "Cap X"}}},
      {"hardware_filters", {{"notch", nullptr}, {"highpass", 0.1}}},
      {"channels",
       {{{"label", "Fz"}, {"location", {{"x", 1.26}, {"y", -3}, {"z", 4}}}},
        {{"label", "Cz"}, {"location", {{"x", 1}, {"y", 2}}}}}},
      {"corvana",
       {{"template_json", "t"},
        {"mode", "eeg"},
        {"gains", {8, 8, 12}},
        {"flags", json::array()},
        {"info", json::object()}}},
      {"versions", {{"zeta", "1"}, {"contract", "3"}, {"plexa", "2.1"}}},
  });
  ASSERT_TRUE(meta);
  json rec = {{"metadata_missing", {{"required", {"serial number", "model_variant"}}, {"recommended", json::array()}}}};
  auto m = info::build_metadata(*meta, &rec);
  ASSERT_EQ(m.sections.size(), 3u);
  const auto& acq = m.sections[0].rows;
  EXPECT_EQ(acq[3].label, "Serial number");
  // The blank value counts as missing, and "serial number" from the record is matched to its row
  // although it is written with a space.
  EXPECT_EQ(acq[3].status, stream_metadata::FieldStatus::MissingRequired);
  // Not applicable wins over the record's claim that the field is required.
  EXPECT_EQ(acq[2].status, stream_metadata::FieldStatus::NotApplicable);
  EXPECT_EQ(info::status_text(acq[0].status), "\u2014");
  EXPECT_EQ(m.sections[1].rows.size(), 6u);
  EXPECT_EQ(m.sections[1].rows[0].value, "Corvana device");
  EXPECT_EQ(m.sections[1].rows[1].value, "250");
  EXPECT_EQ(m.sections[2].rows[2].value, "Cap X");
  ASSERT_EQ(m.filters.size(), 2u);
  EXPECT_EQ(m.filters[0], (info::Row{"highpass", "0.1"}));
  EXPECT_EQ(m.filters[1], (info::Row{"notch", "null"}));
  ASSERT_EQ(m.channels.size(), 2u);
  // Coordinates are shown with one decimal, so 1.26 becomes 1.3. A position needs x, y and z;
  // without z the second channel gets a dash.
  EXPECT_EQ(m.channels[0].position, "1.3, -3.0, 4.0");
  EXPECT_EQ(m.channels[1].position, "\u2014");
  // The template text and the empty list and object are left out, and the list of gains is joined
  // into one value.
  EXPECT_EQ(m.vendor, (std::vector<info::Row>{{"gains", "8, 8, 12"}, {"mode", "eeg"}}));
  // Plexa and Contract come first under their own labels; the remaining version keeps its key and
  // follows them.
  EXPECT_EQ(m.versions, (std::vector<info::Row>{{"Plexa", "2.1"}, {"Contract", "3"}, {"zeta", "1"}}));

  // No filter data reads "Unknown", while an empty filter object reads "None applied": not knowing
  // is kept apart from knowing there are none.
  auto none = info::build_metadata(stream_metadata::StreamMetadata{}, nullptr);
  EXPECT_EQ(none.filters_text, "Unknown");
  auto empty_filters = stream_metadata::StreamMetadata::from_json(json{{"hardware_filters", json::object()}});
  EXPECT_EQ(info::build_metadata(*empty_filters, nullptr).filters_text, "None applied");
  EXPECT_EQ(info::join_nonempty({std::string(" a "), std::nullopt, std::string(" "), std::string("b")}), "a \u00b7 b");
}

}  // namespace
}  // namespace plexa::ui::views::connect

namespace plexa::ui::views::connect {
namespace {

// Skips the header, then takes the first field of the lines that end in ",EEG". Lines are views
// into the CSV text, and a name is copied when it is stored.
std::vector<std::string> eeg_labels_of_table() {
  std::vector<std::string> out;
  std::string_view csv = plexa::viewer::impedance::electrode_table_csv();
  bool header = true;
  while (!csv.empty()) {
    auto nl = csv.find('\n');
    std::string_view line = csv.substr(0, nl);
    // A last line without a newline leaves an empty view, which ends the loop.
    csv = nl == std::string_view::npos ? std::string_view() : csv.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    if (line.ends_with(",EEG")) out.emplace_back(line.substr(0, line.find(',')));
  }
  return out;
}

TEST(ChannelList, LabelsInTableOrderAndEegSubsetMatchesMne) {
  const auto& labels = device_card::channels::available_channels();
  ASSERT_EQ(labels.size(), 722u);
  EXPECT_EQ((std::vector<std::string>(labels.begin(), labels.begin() + 6)),
            (std::vector<std::string>{"LPA", "RPA", "Nz", "Fp1", "Fpz", "Fp2"}));

  auto out = test::temp_home() / "mne_1005.txt";
  // The newline escape passes through three readers: C++ turns four backslashes into two, the
  // shell turns those into one inside double quotes, and Python then reads "\n" as a line break.
  std::string cmd =
      "/usr/bin/python3 -c \"import mne,sys; m=mne.channels.make_standard_montage('standard_1005'); "
      "open(sys.argv[1],'w').write('\\\\n'.join(m.ch_names))\" " +
      out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::set<std::string> mne;
  std::string text = test::read_file(out);
  // The joined names have no newline after the last one, so the end of the text closes the last
  // name too.
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    mne.insert(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  // The table also types the fiducials and the numbered AUX/MISC/REF placeholders as EEG.
  std::set<std::string> ours;
  for (const auto& l : eeg_labels_of_table()) {
    // The trailing digit is part of the test, so a label that merely starts with one of these
    // words is still compared. The cast keeps std::isdigit defined for bytes above 127.
    bool placeholder = (l.starts_with("AUX") || l.starts_with("MISC") || l.starts_with("REF")) &&
                       std::isdigit(static_cast<unsigned char>(l.back()));
    if (!placeholder && l != "LPA" && l != "RPA" && l != "Nz") ours.insert(l);
  }
  EXPECT_EQ(ours, mne);

  // The query is trimmed and matched without regard to case.
  auto fp = device_card::channels::matching("  FP ");
  ASSERT_GE(fp.size(), 3u);
  EXPECT_EQ(*fp[0], "Fp1");
  EXPECT_EQ(*fp[1], "Fpz");
  EXPECT_EQ(*fp[2], "Fp2");
  // Names that start with the query must come before names that merely contain it. Once one of the
  // latter has been seen, a later prefix match fails.
  bool prefix_done = false;
  for (const auto* l : fp) {
    bool prefix = rules::ascii_lower(*l).rfind("fp", 0) == 0;
    if (!prefix) prefix_done = true;
    EXPECT_FALSE(prefix && prefix_done) << *l;
  }
  EXPECT_TRUE(device_card::channels::matching("zzzz").empty());
}

}  // namespace
}  // namespace plexa::ui::views::connect
