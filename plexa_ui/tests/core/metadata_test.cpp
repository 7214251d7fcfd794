/*
 * Covers decoding of stream metadata from JSON and the status derived for a field that may be
 * missing. Decoding is tolerant inside a document: a value of the wrong type leaves its own field
 * absent and the others intact. The document itself must be an object or a positional array of
 * acceptable length, otherwise there is no result.
 */
#include "stream_metadata/stream_metadata.hpp"

#include <gtest/gtest.h>

namespace plexa::stream_metadata {
namespace {

using nlohmann::json;

// A failed decode is reported with its text and replaced by an empty record, so the caller's field
// checks can go on without reading an empty optional.
StreamMetadata decode(const char* text) {
  auto m = StreamMetadata::from_json(json::parse(text));
  EXPECT_TRUE(m) << text;
  return m.value_or(StreamMetadata{});
}

TEST(StreamMetadataDecode, ScalarKinds) {
  EXPECT_EQ(decode(R"({"sampling_rate":250})").sampling_rate, 250.0);
  auto s = decode(R"({"sampling_rate":"250","model":"ORVEN"})");
  EXPECT_FALSE(s.sampling_rate);
  EXPECT_EQ(s.model, "ORVEN");
  struct Case {
    const char* text;
    std::optional<std::int64_t> v;
  };
  // Integers must be written as such and fit int64: 2.0 and 1e3 parse as floating point, and
  // 18446744073709551615 is above INT64_MAX, so all three leave the field absent.
  const Case cases[] = {{R"({"schema_version":2.0})", std::nullopt},
                        {R"({"schema_version":18446744073709551615})", std::nullopt},
                        {R"({"schema_version":9223372036854775807})", INT64_MAX},
                        {R"({"schema_version":-1})", -1},
                        {R"({"schema_version":1e3})", std::nullopt},
                        {R"({"schema_version":"2"})", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(decode(c.text).schema_version, c.v) << c.text;
  EXPECT_FALSE(decode(R"({"test_signal":1})").test_signal);
  EXPECT_EQ(decode(R"({"test_signal":false})").test_signal, false);
  EXPECT_FALSE(decode(R"({"origin":7})").origin);
  EXPECT_FALSE(decode(R"({"hardware_filters":"hp"})").hardware_filters);
  EXPECT_EQ(decode(R"({"hardware_filters":{}})").hardware_filters, json::object());
}

TEST(StreamMetadataDecode, ChannelsKeepTheirSlots) {
  EXPECT_TRUE(decode(R"({"channels":{"label":"Fp1"}})").channels.empty());
  // An unusable element becomes an empty Channel instead of being dropped, so channel index 2 is
  // still "Fp2" after the stray 7. A bad location costs that channel its location, not its label.
  auto m = decode(R"({"channels":[{"label":"Fp1"},7,{"label":"Fp2","location":"front"},["C3","EEG","uV"],)"
                  R"([1,2,3,4,5,6]]})");
  ASSERT_EQ(m.channels.size(), 5u);
  EXPECT_EQ(m.channels[0].label, "Fp1");
  EXPECT_EQ(m.channels[1], Channel{});
  EXPECT_EQ(m.channels[2].label, "Fp2");
  EXPECT_FALSE(m.channels[2].location);
  EXPECT_EQ(m.channels[3].unit, "uV");  // positional
  EXPECT_EQ(m.channels[4], Channel{});  // longer than the record
}

TEST(StreamMetadataDecode, ListsMapsAndRecords) {
  // In the list, non-strings are dropped but the empty string stays. In versions, numbers and
  // booleans become text, with 1.0 kept as "1.0", while null and arrays lose their entry.
  auto m = decode(R"({"not_applicable":["serial_number",3,null,"cap",""],)"
                  R"("versions":{"fw":"1.2","api":3,"beta":true,"x":null,"y":[1],"f":2.5,"g":1.0},)"
                  R"("cap":["Acme","Cap64","10-20"],"lsl":{"name":"s","extra":1}})");
  EXPECT_EQ(m.not_applicable, (std::vector<std::string>{"serial_number", "cap", ""}));
  ASSERT_TRUE(m.versions);
  EXPECT_EQ(*m.versions, (std::map<std::string, std::string>{
                             {"api", "3"}, {"beta", "true"}, {"f", "2.5"}, {"fw", "1.2"}, {"g", "1.0"}}));
  ASSERT_TRUE(m.cap);
  EXPECT_EQ(m.cap->labelscheme, "10-20");
  EXPECT_EQ(m.lsl->name, "s");
  EXPECT_FALSE(decode(R"({"versions":"1.0"})").versions);
  // An empty map differs from an absent one: an object gives a map even if no entry survives, a
  // plain string gives none.
  EXPECT_EQ(decode(R"({"versions":{}})").versions, (std::map<std::string, std::string>{}));
  EXPECT_EQ(decode(R"({"versions":{"x":null}})").versions, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(decode(R"({"cap":["a","b","c","d"]})").cap);
  EXPECT_FALSE(decode(R"({"cap":"x"})").cap);
  EXPECT_EQ(decode(R"({"cap":{"name":"N","brand":"B"}})").cap->name, "N");
}

TEST(StreamMetadataDecode, DocumentShapes) {
  auto empty = decode("{}");
  EXPECT_EQ(empty, StreamMetadata{});
  EXPECT_FALSE(empty.versions);
  // Array elements fill fields by position, so the first is schema_version and the fourth is
  // model. An array of 24 elements is refused.
  auto positional = StreamMetadata::from_json(json::parse(R"([3,"plexa","Corvana","ORVEN"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->schema_version, 3);
  EXPECT_EQ(positional->model, "ORVEN");
  EXPECT_FALSE(StreamMetadata::from_json(
      json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24})));
  EXPECT_FALSE(StreamMetadata::from_json(json("text")));
  EXPECT_FALSE(StreamMetadata::from_json(json(nullptr)));
}

// Presence wins over a not-applicable entry, and that wins over the report. The report is searched
// by readable label, so "serial_number" is found as "serial number" and "location" as "channel
// positions"; a raw key in the report does not match. The not-applicable list is case-sensitive,
// as "Model" shows.
TEST(FieldStatusTest, Table) {
  MissingReport report{{"serial number"}, {"channel positions"}};
  MissingReport raw{{"serial_number"}, {}};
  struct Case {
    bool present;
    const char* field;
    std::vector<std::string> na;
    std::optional<MissingReport> report;
    FieldStatus want;
  };
  const Case cases[] = {
      {true, "serial_number", {"serial_number"}, report, FieldStatus::Present},
      {false, "serial_number", {}, report, FieldStatus::MissingRequired},
      {false, "serial_number", {}, raw, FieldStatus::NotListed},
      {false, "location", {"location"}, report, FieldStatus::NotApplicable},
      {false, "location", {}, report, FieldStatus::MissingRecommended},
      {false, "model", {}, std::nullopt, FieldStatus::NotListed},
      {false, "model", {"Model"}, report, FieldStatus::NotListed},
  };
  for (const auto& c : cases) EXPECT_EQ(field_status(c.present, c.field, c.na, c.report), c.want) << c.field;
}

}  // namespace
}  // namespace plexa::stream_metadata
