/*
 * Pins down how device ids and JSON metadata turn into the labels a user sees, and how one montage
 * template is swapped for another. Most tests run a table of inputs through a single function and
 * print the failing input. Absent results are empty optionals, whereas the display name falls back
 * to a given key, so that a device has something to show.
 */
#include "device_meta/device_meta.hpp"

#include <gtest/gtest.h>

namespace plexa::device_meta {
namespace {

using nlohmann::json;
using opt = std::optional<std::string>;

// The model matches regardless of case, but a separator must follow it: "orven-0042" gives "0042",
// while "ORVENX1" gives nothing because X comes straight after the model. Separators with nothing
// behind them give no serial, and a no-break space counts as a separator.
TEST(DeviceNaming, SerialSuffix) {
  const std::tuple<const char*, const char*, opt> cases[] = {
      {"orven-0042", "ORVEN", "0042"},     {"ORVEN__ 7", "ORVEN", "7"},
      {"ORVENX1", "ORVEN", std::nullopt},  {"ORVEN", "ORVEN", std::nullopt},
      {"ORVEN---", "ORVEN", std::nullopt}, {"ORV", "ORVEN", std::nullopt},
      {"ORVEN\u00A0 9", "ORVEN", "9"},     {"x", "", std::nullopt}};
  for (const auto& [text, model, want] : cases) EXPECT_EQ(serial_suffix(text, model), want) << text;
}

// "CV" and "cv" are accepted as prefixes but the mixed "Cv" is not. Without the prefix a single
// word still passes, trimmed and upper-cased, while two words are refused.
TEST(DeviceNaming, NameFromId) {
  const std::pair<const char*, opt> cases[] = {
      {"CV ORVEN 0042", "ORVEN 0042"}, {"cv taska_17", "TASKA 17"},      {"zuna8", "ZUNA8"},
      {"Cv ORVEN 1", std::nullopt},    {"something else", std::nullopt}, {"  korda  ", "KORDA"}};
  for (const auto& [id, want] : cases) EXPECT_EQ(cv_name_from_id(id), want) << id;
}

// The cases fix an order of preference: source_port beats lsl_name, which beats model. A blank
// name is passed over for the port, and a document that is no object ends at the key.
TEST(DeviceNaming, DisplayName) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"source_port":"CV PELVO 12","lsl_name":"x","model":"ORVEN","name":"n"})", "PELVO 12"},
      {R"({"lsl_name":"KORDA 3_KORDA_corvana"})", "KORDA 3"},
      {R"({"model":"ORVEN","lsl_name":"ORVEN 0099_EEG"})", "ORVEN 0099_EEG"},
      {R"({"model":"ORVEN"})", "ORVEN"},
      {R"({"name":"  ","port":"p1"})", "p1"},
      {R"({"source_id":"usb-7"})", "usb-7"},
      {R"({})", "the-key"},
      {R"([1,2])", "the-key"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(display_name("the-key", json::parse(value)), want) << value;
}

TEST(DeviceNaming, TemplatesAndMontages) {
  EXPECT_EQ(template_display_name("template_orven", "ORVEN"), "Default");
  EXPECT_EQ(template_display_name("template_orven_custom_16", "orven"), "Custom 16");
  // With nothing after the model's underscore the model is not stripped, just "template_", and the
  // last underscore turns into a trailing space.
  EXPECT_EQ(template_display_name("template_orven_", "orven"), "Orven ");
  EXPECT_EQ(template_display_name("my montage", std::nullopt), "my montage");
  EXPECT_EQ(template_display_name("template_", std::nullopt), "template_");
  EXPECT_EQ(template_display_name("  ", std::nullopt), "");
  // The capital must be made from a whole two-byte UTF-8 character, not from its first byte.
  EXPECT_EQ(humanise("\u00E9t\u00E9_x"), "\u00C9t\u00E9 x");
  EXPECT_EQ(montage_label("template_orven_a", "ORVEN", "  Cz "), "A \u00B7 ref Cz");
  EXPECT_EQ(montage_label("template_orven_a", "ORVEN", "   "), "A");
  EXPECT_EQ(source_montage_label(json::parse(R"({"source_template_name":"template_taska","source_template":"taska",)"
                                             R"("source_reference":"A1"})")),
            "Default \u00B7 ref A1");
  EXPECT_FALSE(source_montage_label(json::parse(R"({"source_template_name":" "})")));
}

TEST(DeviceNaming, ModalityCounts) {
  // Entries are trimmed and case-folded first, so "eeg", " EEG " and "eog" count as 3; "misc" and
  // the number 5 add nothing.
  auto c = modality_counts(json::parse(R"({"channels_type":["eeg"," EEG ","eog","misc",5]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::make_pair(std::string("EEG/EOG"), std::size_t{3}));
  EXPECT_EQ(modality_counts(json::parse(R"({"channels_type":[]})")),
            std::make_pair(std::string("Signal"), std::size_t{0}));
  EXPECT_FALSE(modality_counts(json::parse(R"({"name":"x"})")));
  // The label has its own order of kinds, not that of the input.
  EXPECT_EQ(modality_counts(json::parse(R"({"channels_type":["ecg","emg"]})"))->first, "EMG/ECG");
}

TEST(DeviceNaming, PortsAndMissingReport) {
  // The port is kept with its spaces and stands beside its key; k2 has no object as its value, yet
  // its key is still listed.
  auto set = connected_port_set(json::parse(R"({"k1":{"source_port":" P "},"k2":3})"));
  EXPECT_EQ(set, (std::set<std::string>{" P ", "k1", "k2"}));
  EXPECT_TRUE(connected_port_set(json::array()).empty());
  auto report =
      metadata_missing(json::parse(R"({"metadata_missing":{"required":["serial number"],"recommended":[]}})"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first, std::vector<std::string>{"serial number"});
  // Two empty lists, a non-string entry or a missing list all count as no report.
  EXPECT_FALSE(metadata_missing(json::parse(R"({"metadata_missing":{"required":[],"recommended":[]}})")));
  EXPECT_FALSE(metadata_missing(json::parse(R"({"metadata_missing":{"required":["a",1],"recommended":[]}})")));
  EXPECT_FALSE(metadata_missing(json::parse(R"({"metadata_missing":{"required":["a"]}})")));
}

// The requested template replaces the current one when both device and template agree: "other"
// differs in template and "lsl" in device, so "cur" stays. If the current key is not in the map
// there is nothing to compare, and the request is taken as it is.
TEST(DeviceNaming, ResolveFamilyTemplate) {
  std::map<std::string, json> t = {
      {"cur", json::parse(R"({"device":"Corvana","template":"orven8"})")},
      {"same", json::parse(R"({"device":"Corvana","template":"orven8"})")},
      {"other", json::parse(R"({"device":"Corvana","template":"taska"})")},
      {"lsl", json::parse(R"({"device":"LSL","template":"orven8"})")},
  };
  EXPECT_EQ(resolve_family_template("cur", std::string_view("  "), t), "cur");
  EXPECT_EQ(resolve_family_template("cur", std::string_view(" same "), t), "same");
  EXPECT_EQ(resolve_family_template("cur", std::string_view("other"), t), "cur");
  EXPECT_EQ(resolve_family_template("cur", std::string_view("lsl"), t), "cur");
  EXPECT_EQ(resolve_family_template("missing", std::string_view("other"), t), "other");
  EXPECT_EQ(resolve_family_template("cur", std::string_view("same"), {}), "cur");
}

}  // namespace
}  // namespace plexa::device_meta
