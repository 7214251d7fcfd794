// The viewer preferences file: the written document (byte for byte against Python's json writer),
// the lenient reader and its accept/reject table (against a strict Python loader), and the file's
// life: first save, change detection, unreadable files kept aside, removal.
#include "python_ref.hpp"
#include "viewer/prefs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

using namespace plexa::viewer;
namespace prefs = plexa::viewer::prefs;
namespace fs = std::filesystem;

namespace {

// Parses into a fresh ViewerSettings, so a member the document leaves out keeps its default.
// Rejected text gives back pure defaults too, and only `ok` tells that apart from a document that
// sets nothing.
ViewerSettings read_doc(const std::string& text, bool* ok = nullptr) {
  ViewerSettings s;
  auto doc = prefs::parse(text);
  if (ok) *ok = doc.has_value();
  if (doc) prefs::apply(*doc, s);
  return s;
}

// Empties the folder before use, because two tests count what is in theirs: the strict table lets
// Python number its cases by the folder's file count, and the file test counts the copies kept
// aside.
fs::path fresh_dir(const std::string& name) {
  fs::path d = plexa::test::temp_home() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

}  // namespace

// Pins where the spelling changes. Whole numbers keep a ".0", and doubles stay in plain digits
// from 1e-5 up to 1e15, while 1e-6 and 1e16 already take an exponent, written without a plus sign
// or a leading zero.
TEST(PrefsNumbers, ShortestForms) {
  struct Case {
    double v;
    const char* want;
  };
  for (auto c : {Case{10.0, "10.0"}, Case{0.28, "0.28"}, Case{0.01, "0.01"}, Case{0.0, "0.0"}, Case{-3.5, "-3.5"},
                 Case{1e-5, "0.00001"}, Case{1e-6, "1e-6"}, Case{1.5e-7, "1.5e-7"}, Case{1e16, "1e16"},
                 Case{1e15, "1000000000000000.0"}, Case{123456.789, "123456.789"}, Case{1.2345e300, "1.2345e300"},
                 Case{0.1 + 0.2, "0.30000000000000004"}})
    EXPECT_EQ(prefs::format_f64(c.v), c.want) << c.v;
  // The 32-bit form must look for the shortest digits of the float itself. Widened to double
  // first, 0.28f would print as 0.2800000011920929. The switch to an exponent also falls
  // elsewhere: 1e13f has one although 1e15 as a double does not, and 1e-6f is still written out in
  // digits.
  EXPECT_EQ(prefs::format_f32(0.28f), "0.28");
  EXPECT_EQ(prefs::format_f32(1.0f), "1.0");
  EXPECT_EQ(prefs::format_f32(2.5f), "2.5");
  EXPECT_EQ(prefs::format_f32(1e13f), "1e13");
  EXPECT_EQ(prefs::format_f32(1e-6f), "0.000001");
  EXPECT_EQ(prefs::format_f32(1e-7f), "1e-7");
}

// Python's dict keeps its insertion order, so the script fixes the order of the members as well as
// their values. A new preference, a changed default or a moved member has to be repeated in the
// script.
TEST(PrefsDocument, DefaultDocumentMatchesPythonJsonWriter) {
  ViewerSettings s;
  std::string ours = prefs::serialize(prefs::prefs_document(s));
  std::string script = R"PY(
import json, sys
def atar():
    return {"mode": "Soft", "beta": 0.6, "k1_scale": 1.0, "k2_ratio": 2.0, "window_sec": 3.0,
            "ipr_low": 25.0, "ipr_high": 75.0, "wavelet": "db3", "max_level": None,
            "control_c": 100.0, "bf": 2.0, "gf": 0.8}
def profile(lo, hi, notch):
    return {"normalization": "Individual", "sensitivity": 0.0, "scale": 1.0, "filter_enabled": True,
            "filter_low": lo, "filter_high": hi, "notch_enabled": notch, "notch_freq": 50.0,
            "atar_enabled": False, "atar": atar(), "gate_by_contact": True, "show_psd": False}
doc = {
  "marker_presets": [{"text": t, "keybinding": k, "color": None}
                     for t, k in [("Marker", "M"), ("Marker 2", "N"), ("Marker 3", "B"), ("Marker 4", "V")]],
  "window_sec": 10.0, "dynamics": "Stable",
  "profiles": {"eeg": profile(1.0, 40.0, True), "eog": profile(0.1, 15.0, False),
               "emg": profile(20.0, 100.0, True), "ecg": profile(0.5, 40.0, True),
               "fnirs": profile(0.01, 0.2, False)},
  "scale": 1.0,
  "trace_style": {"scheme": "distinct", "single_color": [42, 130, 116], "width": 1.0, "opacity": 1.0,
                  "channels": {}},
  "psd_width_ratio": 0.28, "hidden_channels": [], "snapshot_path": sys.argv[1],
}
sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))
)PY";
  // The default snapshot folder can differ between machines, so it is handed to the script as an
  // argument. Equality of bytes also relies on numbers that both sides spell alike: Python would
  // write 1e-05 where format_f64 gives 0.00001, and no default is that small.
  EXPECT_EQ(ours, plexa::test::run_python(script, {s.snapshot.snapshot_dir}));
}

// Compares at two levels: the parsed document with the one that was written, then the applied
// settings with the originals. The first catches a loss in writer or reader, the second a member
// that apply or prefs_document forgets.
TEST(PrefsDocument, RoundTripOfEveryField) {
  ViewerSettings s;
  s.prefs.window_sec = 12.5;
  s.prefs.scale = 0.3;
  s.prefs.dynamics = DynamicsMode::Flow;
  s.prefs.psd_width_ratio = 0.4f;
  // Given as Fz then Cz, but held in a sorted set, so the file lists Cz first. The text check
  // further down relies on that order.
  s.prefs.hidden_channels = {"s|EEG|Fz", "s|EEG|Cz"};
  // The quotes and the line break need escaping and the é must survive as UTF-8. The alpha has to
  // be 255, since a stored colour has three components and is read back as opaque.
  s.prefs.marker_presets = {{"Blink \"x\"\n", "Q", Rgba{1, 2, 3, 255}}, {"é", "", std::nullopt}};
  s.prefs.profiles.emg.normalization = NormalizationMode::Common;
  s.prefs.profiles.emg.atar.mode = AtarMode::Elim;
  s.prefs.profiles.emg.atar.max_level = 3;
  s.prefs.profiles.emg.atar.wavelet = *tavrin::wavelet::Wavelet::from_name("sym5");
  s.prefs.profiles.fnirs.show_psd = true;
  s.prefs.trace_style.scheme = ColorScheme::SingleColor;
  s.prefs.trace_style.width = 2.25f;
  s.prefs.trace_style.channels["Fz"] = ChannelStyle{Rgb{9, 8, 7}, 1.5f, LineDash::Dotted};
  // A style with nothing set is still an entry: it is written as an empty object and must come
  // back as one, or the trace styles would no longer compare equal.
  s.prefs.trace_style.channels["C3"] = ChannelStyle{};
  s.snapshot.snapshot_dir = "  /tmp/shots ";
  auto doc = prefs::prefs_document(s);
  auto text = prefs::serialize(doc);
  EXPECT_NE(text.find("\"hidden_channels\": [\n    \"s|EEG|Cz\",\n    \"s|EEG|Fz\"\n  ]"), std::string::npos);
  EXPECT_NE(text.find("\"C3\": {}"), std::string::npos);
  EXPECT_NE(text.find("\"dash\": \"dotted\""), std::string::npos);
  auto back = prefs::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, doc);
  ViewerSettings r;
  prefs::apply(*back, r);
  EXPECT_EQ(r.prefs.profiles, s.prefs.profiles);
  EXPECT_EQ(r.prefs.trace_style, s.prefs.trace_style);
  EXPECT_EQ(r.prefs.marker_presets, s.prefs.marker_presets);
  EXPECT_EQ(r.prefs.hidden_channels, s.prefs.hidden_channels);
  EXPECT_EQ(r.snapshot.snapshot_dir, "  /tmp/shots ");
  // Exact equality of floats is meant here. The shortest text of 0.4f is "0.4", and reading that
  // must give the same 32-bit value again.
  EXPECT_EQ(r.prefs.psd_width_ratio, 0.4f);
}

// A file written before, every member away from its default: read into the same values and written
// back byte for byte.
TEST(PrefsDocument, AStoredFileReadsAndWritesBackUnchanged) {
  // The levels None, 3, 0 and 7 are spread over the profiles so that a missing limit, a zero and
  // ordinary limits all pass through the reader. The profiles also differ in their filter limits,
  // which shows up a mix-up between two of them.
  const std::string text = plexa::test::run_python(R"PY(
import json, sys
def atar(mode, level):
    return {"mode": mode, "beta": 0.25, "k1_scale": 1.5, "k2_ratio": 3.0, "window_sec": 4.5,
            "ipr_low": 20.0, "ipr_high": 80.0, "wavelet": "sym5", "max_level": level,
            "control_c": 90.0, "bf": 2.5, "gf": 0.75}
def profile(norm, lo, hi, mode, level):
    return {"normalization": norm, "sensitivity": 1.25, "scale": 2.0, "filter_enabled": False,
            "filter_low": lo, "filter_high": hi, "notch_enabled": True, "notch_freq": 60.0,
            "atar_enabled": True, "atar": atar(mode, level), "gate_by_contact": False, "show_psd": True}
doc = {
  "marker_presets": [{"text": "Blink", "keybinding": "Q", "color": [1, 2, 3]},
                     {"text": "é", "keybinding": "", "color": None}],
  "window_sec": 12.5, "dynamics": "Flow",
  "profiles": {"eeg": profile("Common", 2.0, 30.0, "Elim", 3), "eog": profile("Individual", 0.2, 10.0, "Soft", None),
               "emg": profile("Common", 25.0, 90.0, "LinAtten", 0), "ecg": profile("Individual", 0.7, 35.0, "Soft", 7),
               "fnirs": profile("Common", 0.02, 0.3, "Elim", None)},
  "scale": 0.3,
  "trace_style": {"scheme": "single_color", "single_color": [9, 8, 7], "width": 2.25, "opacity": 0.5,
                  "channels": {"C3": {}, "Fz": {"color": [4, 5, 6], "width": 1.5, "dash": "dotted"}}},
  "psd_width_ratio": 0.4, "hidden_channels": ["s|EEG|Cz", "s|EEG|Fz"], "snapshot_path": "/tmp/shots",
}
sys.stdout.write(json.dumps(doc, indent=2, ensure_ascii=False))
)PY",
                                                   {});
  auto doc = prefs::parse(text);
  ASSERT_TRUE(doc) << doc.error();
  // Writes the parsed document straight back, without going through ViewerSettings, so a
  // difference here lies in parse or serialize. The comparison at the end of the test adds apply
  // and prefs_document to the path.
  EXPECT_EQ(prefs::serialize(*doc), text);
  ViewerSettings s;
  prefs::apply(*doc, s);
  const auto& eeg = s.prefs.profiles.eeg;
  EXPECT_EQ(eeg.normalization, NormalizationMode::Common);
  EXPECT_EQ(eeg.sensitivity, 1.25);
  EXPECT_FALSE(eeg.filter_enabled);
  EXPECT_TRUE(eeg.show_psd);
  EXPECT_EQ(eeg.atar.mode, AtarMode::Elim);
  EXPECT_EQ(eeg.atar.max_level, 3u);
  EXPECT_EQ(eeg.atar.wavelet.name(), "sym5");
  EXPECT_EQ(eeg.atar.gf, 0.75);
  EXPECT_EQ(s.prefs.profiles.emg.atar.mode, AtarMode::LinAtten);
  // A null level arrives as no value, not as 0; the emg profile above stores a real 0, and the two
  // must stay apart to be written back as they were.
  EXPECT_EQ(s.prefs.profiles.eog.atar.max_level, std::nullopt);
  EXPECT_EQ(s.prefs.profiles.fnirs.filter_high, 0.3);
  // Written from the settings again, the same text.
  EXPECT_EQ(prefs::serialize(prefs::prefs_document(s)), text);
}

// JSON has no spelling for NaN or infinity, so prefs_document has to replace them before the text
// is made. Each bad member falls back alone to its own default: 10.0 for the window, 0.6 for beta
// and 1.0 for the opacity.
TEST(PrefsDocument, NonFiniteNumbersSaveAsDefaults) {
  ViewerSettings s;
  s.prefs.window_sec = std::numeric_limits<double>::quiet_NaN();
  s.prefs.profiles.ecg.atar.beta = std::numeric_limits<double>::infinity();
  s.prefs.trace_style.opacity = std::numeric_limits<float>::quiet_NaN();
  auto a = prefs::prefs_document(s);
  // NaN is unequal even to itself, so a document that still carried one would differ from its own
  // twin, and comparing it with the last saved one would report a change each time.
  EXPECT_EQ(a, prefs::prefs_document(s));  // the save check finds no change
  EXPECT_EQ(*a.window_sec, 10.0);
  EXPECT_EQ(a.profiles->ecg.atar.beta, 0.6);
  EXPECT_EQ(a.trace_style->opacity, 1.0f);
  EXPECT_TRUE(prefs::parse(prefs::serialize(a)));
}

TEST(PrefsReader, LenientRules) {
  bool ok = false;
  // The number has no decimal point; integers are accepted where the settings hold a double.
  auto s = read_doc(R"({"window_sec": 20})", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.prefs.window_sec, 20.0);
  EXPECT_EQ(s.prefs.profiles, ModalityProfiles{});
  EXPECT_EQ(read_doc(R"({"window_sec": 45})").prefs.window_sec, 45.0);  // bounded later by the page

  // Unknown keys at any level are skipped.
  std::string profile =
      R"({"normalization":"Common","sensitivity":1,"scale":2,"filter_enabled":false,"filter_low":3,)"
      R"("filter_high":30,"notch_enabled":false,"notch_freq":60,"atar_enabled":true,"gate_by_contact":false,)"
      R"("show_psd":true,"extra":[1,{"x":2}]})";
  // All five modalities are spelled out because a `profiles` object that lacks one is rejected as
  // a whole, as the table test below shows with eog.
  std::string profiles = "{\"eeg\":" + profile + ",\"eog\":" + profile + ",\"emg\":" + profile + ",\"ecg\":" + profile +
                         ",\"fnirs\":" + profile + "}";
  s = read_doc("{\"profiles\":" + profiles + ",\"unknown\":{\"a\":null}}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.prefs.profiles.fnirs.normalization, NormalizationMode::Common);
  EXPECT_EQ(s.prefs.profiles.fnirs.notch_freq, 60.0);
  // Leaving "atar" out is allowed although the profile's other members are required. Writing it as
  // null is not the same and is refused in the table below.
  EXPECT_EQ(s.prefs.profiles.eeg.atar, AtarParams{});  // no "atar": defaults

  // Unknown wavelet names fall back to db3 and are saved back as db3; max_level 0 stays 0.
  std::string p2 = profile;
  // A replace of length zero inserts the text in front of "gate_by_contact". The inserted object
  // names only three of its members, which shows that a partial "atar" is accepted.
  p2.replace(p2.find("\"gate_by_contact\""), 0, R"("atar":{"wavelet":"nosuch","max_level":0,"mode":"Elim"},)");
  std::string profiles2 = "{\"eeg\":" + p2 + ",\"eog\":" + profile + ",\"emg\":" + profile + ",\"ecg\":" + profile +
                          ",\"fnirs\":" + profile + "}";
  s = read_doc("{\"profiles\":" + profiles2 + "}", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.prefs.profiles.eeg.atar.wavelet.name(), "db3");
  // Zero must not be taken for "no value": the check on the written text below expects a 0 there,
  // where an unset level would be written as null.
  EXPECT_EQ(s.prefs.profiles.eeg.atar.max_level, 0u);
  EXPECT_EQ(s.prefs.profiles.eeg.atar.mode, AtarMode::Elim);
  auto text = prefs::serialize(prefs::prefs_document(s));
  EXPECT_NE(text.find("\"wavelet\": \"db3\""), std::string::npos);
  EXPECT_NE(text.find("\"max_level\": 0,"), std::string::npos);

  // Legacy keys apply only without a trace style; they are never written.
  s = read_doc(R"({"trace_style": null, "monochrome_channels": true, "trace_width": 2.5})", &ok);
  // A null trace style counts as absent, so both old keys take effect: the flag selects Monochrome
  // and the width becomes 2.5, while the single colour keeps its default.
  ASSERT_TRUE(ok);
  EXPECT_EQ(s.prefs.trace_style.scheme, ColorScheme::Monochrome);
  EXPECT_EQ(s.prefs.trace_style.width, 2.5f);
  EXPECT_EQ(s.prefs.trace_style.single_color, (Rgb{42, 130, 116}));
  text = prefs::serialize(prefs::prefs_document(s));
  EXPECT_EQ(text.find("monochrome_channels"), std::string::npos);
  EXPECT_EQ(text.find("trace_width"), std::string::npos);
  // Any trace style object switches the old keys off, even one that names no scheme: the scheme
  // stays Distinct and is not filled in from the flag.
  s = read_doc(R"({"trace_style": {"width": 2}, "monochrome_channels": true})");
  EXPECT_EQ(s.prefs.trace_style.scheme, ColorScheme::Distinct);

  // Presets and hidden channels: empty arrays change nothing; keys are taken as written.
  s = read_doc(R"({"marker_presets": []})");
  EXPECT_EQ(s.prefs.marker_presets, default_marker_presets());
  // The first preset has no "color", which is allowed; text and key are required. The key "KeyA"
  // is kept as it is and not turned into "A".
  s = read_doc(
      R"({"marker_presets": [{"text":"A","keybinding":"M"},{"text":"B","keybinding":"KeyA","color":[1,2,3]}]})");
  ASSERT_EQ(s.prefs.marker_presets.size(), 2u);
  EXPECT_EQ(s.prefs.marker_presets[1].key, "KeyA");
  EXPECT_EQ(s.prefs.marker_presets[1].color, (Rgba{1, 2, 3, 255}));
  // The repeated Fz collapses in the set, so the saved list has two sorted names where the file
  // had three.
  s = read_doc(R"({"hidden_channels": ["Fz", "Cz", "Fz"]})");
  EXPECT_EQ(s.prefs.hidden_channels, (std::set<std::string>{"Cz", "Fz"}));
  EXPECT_NE(prefs::serialize(prefs::prefs_document(s)).find("[\n    \"Cz\",\n    \"Fz\"\n  ]"), std::string::npos);

  // Snapshot path: blanks are ignored, surrounding spaces kept.
  EXPECT_EQ(read_doc(R"({"snapshot_path": "   "})").snapshot.snapshot_dir, default_snapshot_dir());
  EXPECT_EQ(read_doc(R"({"snapshot_path": " /x "})").snapshot.snapshot_dir, " /x ");

  // A label repeated among the channel styles replaces the earlier entry.
  s = read_doc(R"({"trace_style": {"channels": {"Fz": {"dash": "dashed"}, "Fz": {"width": 2}}}})", &ok);
  ASSERT_TRUE(ok);
  // The later entry replaces the earlier one and is not merged with it: the width is 2 and the
  // dash is Solid again, although the first Fz asked for dashed.
  EXPECT_EQ(s.prefs.trace_style.channels.at("Fz"), (ChannelStyle{std::nullopt, 2.0f, LineDash::Solid}));
}

TEST(PrefsReader, AcceptRejectTableAgreesWithStrictPythonLoader) {
  // `json_ok` is what a strict JSON loader must say (syntax, trailing text, repeated keys outside
  // the channel styles); `schema_ok` what the document's own rules add.
  struct Case {
    std::string text;
    bool schema_ok;
  };
  // Texts with broken syntax are marked true here because the Python loader already rejects them;
  // the flag is false only where valid JSON breaks a rule of the document. So `{"window_sec": 1,}`
  // has true, gets "err" from Python and is expected to fail.
  std::vector<Case> cases = {
      {R"({})", true},
      {" \n{\"window_sec\": 1}\n\t ", true},
      {R"({"window_sec": 1} x)", true},
      {R"({"window_sec": 1}{})", true},
      {R"({"window_sec": 1,})", true},
      {R"({"window_sec": 1, "window_sec": 2})", true},
      {R"({"scale": 1, "foo": 1, "foo": 2})", true},
      {R"({"trace_style": {"channels": {"a": {}, "a": {}}}})", true},
      {R"({"trace_style": {"channels": {"a": {"dash": "dotted", "dash": "solid"}}}})", true},
      {R"({"trace_style": {"width": 1, "width": 2}})", true},
      {R"([1, 2])", false},
      {R"("text")", false},
      {R"({"window_sec": "10"})", false},
      {R"({"window_sec": null, "scale": null, "dynamics": null, "profiles": null})", true},
      {R"({"marker_presets": null})", false},
      {R"({"hidden_channels": null})", false},
      {R"({"hidden_channels": ["a", 1]})", false},
      {R"({"marker_presets": [{"text": "a"}]})", false},
      {R"({"marker_presets": [{"text": "a", "keybinding": "M", "color": [1, 2, 3]}]})", true},
      {R"({"dynamics": "stable"})", false},
      {R"({"dynamics": "Flow"})", true},
      {R"({"profiles": {"eeg": {}}})", false},
      {R"({"trace_style": {"single_color": [300, 0, 0]}})", false},
      {R"({"trace_style": {"single_color": [1, 2]}})", false},
      {R"({"trace_style": {"single_color": [1, 2, 3.0]}})", false},
      {R"({"trace_style": {"single_color": [1, 2, -3]}})", false},
      {R"({"trace_style": {"scheme": "by_region"}})", true},
      {R"({"trace_style": {"scheme": "Distinct"}})", false},
      {R"({"trace_style": {"channels": {"a": {"dash": "dash"}}}})", false},
      {R"({"trace_style": {"channels": {"a": {"color": null, "width": null}}}})", true},
      {R"({"trace_style": {"channels": []}})", false},
      {R"({"psd_width_ratio": 1e400})", true},
      {R"({"scale": NaN})", true},
      {"{\"snapshot_path\": \"a\x01\"}", true},
      {"{\"snapshot_path\": \"\\ud800\"}", true},
      {R"({"snapshot_path": "\u00e9"})", true},
  };
  // Profiles with a broken field.
  std::string good_profile =
      R"({"normalization":"Individual","sensitivity":0,"scale":1,"filter_enabled":true,"filter_low":1,)"
      R"("filter_high":40,"notch_enabled":true,"notch_freq":50,"atar_enabled":false,"gate_by_contact":true,"show_psd":false})";
  // Builds a document around one eeg profile, with good ones for the others. With `all` false eog
  // is left out, which makes the document incomplete and so invalid.
  auto with_profile = [&](const std::string& eeg, bool all = true) {
    std::string t = "{\"profiles\":{\"eeg\":" + eeg;
    for (const char* k : {"eog", "emg", "ecg", "fnirs"})
      if (all || std::string(k) != "eog") t += std::string(",\"") + k + "\":" + good_profile;
    return t + "}}";
  };
  // `from` must occur in good_profile exactly as written, without spaces. Otherwise find returns
  // npos and replace throws std::out_of_range, which ends the test before the table is run.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string p = good_profile;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  cases.push_back({with_profile(good_profile), true});
  cases.push_back({with_profile(good_profile, false), false});
  cases.push_back({with_profile(edit(R"(,"show_psd":false)", "")), false});
  cases.push_back(
      {with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":{"max_level":2.5})")), false});
  // Written as a number JSON accepts, so it is the document's own rule that refuses it: a level is
  // a whole number from zero up, or null.
  cases.push_back(
      {with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":{"max_level":-1})")), false});
  cases.push_back(
      {with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":{"max_level":null})")), true});
  cases.push_back(
      {with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":{"mode":"soft"})")), false});
  cases.push_back(
      {with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":{"wavelet":7})")), false});
  // Null is refused here although the member may be left out altogether, unlike `trace_style` and
  // `profiles`, where null means absent.
  cases.push_back({with_profile(edit(R"("atar_enabled":false)", R"("atar_enabled":false,"atar":null)")), false});
  cases.push_back({with_profile(edit(R"("normalization":"Individual")", R"("normalization":"individual")")), false});
  cases.push_back({with_profile(edit(R"("filter_enabled":true)", R"("filter_enabled":1)")), false});

  fs::path dir = fresh_dir("strict_cases");
  // One file per case, named by its index, carries the exact bytes, so control characters and
  // escapes need no quoting for the shell. Python reads the names 0 to n-1, which keeps its
  // verdicts in the order of the cases.
  for (std::size_t i = 0; i < cases.size(); ++i) plexa::test::write_file(dir / std::to_string(i), cases[i].text);
  // Python's loader is laxer than needed: it takes NaN, turns 1e400 into infinity and lets a
  // repeated key overwrite the first. The hooks close these gaps. Objects are kept as lists of
  // pairs so that repeated keys are still visible to walk, which lets them pass only directly
  // under trace_style.channels; a key repeated inside one channel's style is an error again.
  std::string script = R"PY(
import json, os, sys
def no_dups(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)
def strict(text):
    # Refuse NaN/Infinity and overflow to infinity, as JSON does.
    def bad_const(c):
        raise ValueError(c)
    def num(s):
        v = float(s)
        if v in (float("inf"), float("-inf")):
            raise ValueError("overflow")
        return v
    tree = json.loads(text, object_pairs_hook=lambda p: ("obj", p), parse_constant=bad_const, parse_float=num)
    def walk(node, path):
        if isinstance(node, tuple) and node[0] == "obj":
            keys = [k for k, _ in node[1]]
            if path != ["trace_style", "channels"] and len(keys) != len(set(keys)):
                raise ValueError("duplicate key")
            for k, v in node[1]:
                walk(v, path + [k])
        elif isinstance(node, list):
            for v in node:
                walk(v, path + [None])
        elif isinstance(node, str):
            node.encode("utf-8")  # a lone surrogate escape is no text
    walk(tree, [])
    return True
d = sys.argv[1]
n = len(os.listdir(d))
for i in range(n):
    raw = open(os.path.join(d, str(i)), "rb").read()
    try:
        text = raw.decode("utf-8")
        text.encode("utf-8")
        strict(text)
        print("ok")
    except Exception as e:
        print("err")
)PY";
  std::istringstream verdicts(plexa::test::run_python(script, {dir.string()}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // If the script prints too few lines, `v` stays empty and counts as a rejection, so the valid
    // cases that follow fail visibly.
    std::string v;
    verdicts >> v;
    bool json_ok = v == "ok";
    auto got = prefs::parse(cases[i].text);
    // Accepted only if both judges agree. `{"dynamics": "stable"}` is sound JSON, gets "ok" from
    // Python and must still fail, because the name is not spelled as the document requires.
    EXPECT_EQ(got.has_value(), json_ok && cases[i].schema_ok)
        << "case " << i << ": " << cases[i].text << " (python: " << v << ")"
        << (got ? std::string() : " ours: " + got.error());
  }
}

TEST(PrefsReader, SyntaxErrorsCarryLineAndColumn) {
  auto r = prefs::parse("{\n  \"window_sec\": 1,\n}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 3"), std::string::npos) << r.error();
  auto m = prefs::parse(R"({"profiles": {"eeg": {}}})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("missing field"), std::string::npos) << m.error();
}

// One story told in order: the later steps reuse the file, the settings and the state objects that
// the earlier ones left behind, so steps cannot be moved or removed singly.
TEST(PrefsFile, FirstSaveChangesUnreadableFilesAndRemoval) {
  // Only the parent exists at this point. "config" is left uncreated so that the first save has to
  // make the folder itself.
  fs::path dir = fresh_dir("prefs_file") / "config";
  fs::path file = dir / prefs::kPrefsFile;
  plexa::test::clear_log();

  // No file: defaults, no log line; the first frame writes every default.
  ViewerSettings s;
  prefs::ViewerPrefsState st;
  prefs::read_at(file, s, st);
  // The flag is set even though there was no file, since the read counts as done and is not to be
  // tried again.
  EXPECT_TRUE(st.prefs_loaded);
  EXPECT_EQ(plexa::test::log_text().find("viewer prefs"), std::string::npos);
  // The settings are still the defaults, yet this writes: a fresh state has no last saved document
  // to compare with.
  prefs::save_at(file, s, st);
  EXPECT_EQ(plexa::test::read_file(file), prefs::serialize(prefs::prefs_document(ViewerSettings{})));

  // Unchanged preferences do not write; a change does.
  fs::remove(file);
  // The file was deleted just before, so its absence afterwards proves that nothing was written.
  // Looking at unchanged contents could not show this. It also means that save_at goes by its
  // remembered document and does not notice the missing file.
  prefs::save_at(file, s, st);
  EXPECT_FALSE(fs::exists(file));
  s.prefs.window_sec = 12.0;
  prefs::save_at(file, s, st);
  EXPECT_NE(plexa::test::read_file(file).find("\"window_sec\": 12.0"), std::string::npos);

  // A second viewer reads the file on its first frame.
  ViewerSettings other;
  prefs::ViewerPrefsState ost;
  prefs::read_at(file, other, ost);
  EXPECT_EQ(other.prefs.window_sec, 12.0);
  prefs::read_at(file, other, ost);  // read once only
  EXPECT_TRUE(ost.prefs_loaded);

  // An unreadable file: one warning, nothing applied, and the file is kept aside before the save.
  plexa::test::write_file(file, R"({"window_sec": 20, "profiles": {"eeg": {}}})");
  // Drops what earlier steps logged, so the search below can only find the warning from this read.
  plexa::test::clear_log();
  ViewerSettings t;
  prefs::ViewerPrefsState tst;
  prefs::read_at(file, t, tst);
  // The window of 20 was valid by itself, but it is not applied: one broken member rejects the
  // whole file and the defaults stay.
  EXPECT_EQ(t.prefs.window_sec, 10.0);
  std::string log = plexa::test::log_text();
  EXPECT_NE(log.find("viewer prefs file " + file.string() +
                     " could not be read (missing field `normalization` at `profiles.eeg`)"),
            std::string::npos)
      << log;
  // The file is already gone from its place after the read, before any save, so a later save
  // cannot overwrite the user's text.
  EXPECT_FALSE(fs::exists(file));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Only the start of the name is checked, because what follows ".bad-" is not fixed by this
    // test. The contents must be the original bytes.
    if (e.path().filename().string().starts_with(std::string(prefs::kPrefsFile) + ".bad-")) {
      ++aside;
      EXPECT_EQ(plexa::test::read_file(e.path()), R"({"window_sec": 20, "profiles": {"eeg": {}}})");
    }
  }
  EXPECT_EQ(aside, 1);

  // Bytes that are not UTF-8 are not used either, and are kept as well.
  plexa::test::write_file(file, "{\"snapshot_path\": \"\xff\"}");
  // The byte 0xFF cannot occur anywhere in UTF-8, so the text is refused although its JSON
  // structure is complete.
  ViewerSettings u;
  prefs::ViewerPrefsState ust;
  prefs::read_at(file, u, ust);
  EXPECT_EQ(u.snapshot.snapshot_dir, default_snapshot_dir());
  EXPECT_FALSE(fs::exists(file));

  // Removal logs at info; a missing file says nothing.
  prefs::save_at(file, s, tst);
  // The save above is needed to put a file back, as the unreadable one had been moved aside.
  // Without it the removal would have nothing to delete and would log nothing.
  ASSERT_TRUE(fs::exists(file));
  plexa::test::clear_log();
  prefs::remove_file_at(file);
  EXPECT_FALSE(fs::exists(file));
  // The second call meets a missing file. It must not count as a failure, which the last check on
  // the log confirms.
  prefs::remove_file_at(file);
  log = plexa::test::log_text();
  EXPECT_NE(log.find("viewer prefs file " + file.string() + " removed"), std::string::npos);
  EXPECT_EQ(log.find("could not be removed"), std::string::npos);

  // Without a configuration directory nothing is read or written, and saving warns.
  plexa::test::clear_log();
  ViewerSettings n;
  prefs::ViewerPrefsState nst;
  prefs::read_at(std::nullopt, n, nst);
  EXPECT_TRUE(nst.prefs_loaded);
  prefs::save_at(std::nullopt, n, nst);
  EXPECT_NE(plexa::test::log_text().find("no ProjectDirs available; viewer preferences will not survive a restart"),
            std::string::npos);
  // The document is remembered even though it could not be written, so the next comparison has
  // something to go by.
  EXPECT_TRUE(nst.last_saved_prefs);

  // A folder that cannot be created.
  fs::path blocker = fresh_dir("prefs_blocked") / "file";
  // An ordinary file stands where a folder is needed, so creating "sub" beneath it fails whatever
  // the user's permissions are.
  plexa::test::write_file(blocker, "x");
  plexa::test::clear_log();
  prefs::ViewerPrefsState bst;
  prefs::save_at(blocker / "sub" / prefs::kPrefsFile, n, bst);
  EXPECT_NE(plexa::test::log_text().find("viewer prefs dir " + (blocker / "sub").string() + " could not be created"),
            std::string::npos);
}
