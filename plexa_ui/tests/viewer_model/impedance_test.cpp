// Electrode positions from the built-in table (checked against MNE's standard_1005 montage and
// the generator that wrote it) and the head drawing's polylines.
#include "python_ref.hpp"
#include "viewer/impedance/positions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace plexa::viewer::impedance;

TEST(ElectrodeTable, IsWhatTheGeneratorWritesFromMne) {
  // The generator is loaded from its path as a module and only its table() is called. The output
  // must equal the built-in text exactly, so a change to either one needs the other brought along.
  std::string script = std::string(R"PY(
import sys, importlib.util
spec = importlib.util.spec_from_file_location("gen", sys.argv[1])
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)
sys.stdout.write(gen.table())
)PY");
  std::string gen = std::string(PLEXA_SOURCE_DIR) + "/plexa_ui/src/viewer/impedance/generate_assets.py";
  EXPECT_EQ(plexa::test::run_python(script, {gen}), std::string(electrode_table_csv()));

  // Every scalp row but the fiducials carries the montage's own position in millimetres.
  std::string check = R"PY(
import sys, mne
pos = mne.channels.make_standard_montage("standard_1005").get_positions()["ch_pos"]
bad = 0
for line in open(sys.argv[1]).read().splitlines()[1:347]:
    n, x, y, z, t = line.split(",")
    if n in ("LPA", "RPA", "Nz"):
        continue
    if max(abs(float(a) - b * 1000.0) for a, b in zip((x, y, z), pos[n])) > 5e-5:
        bad += 1
print(bad, len(pos))
)PY";
  // The script reads the 346 rows after the header; without the three fiducials that leaves 343,
  // the montage's own size. MNE gives metres, hence the factor 1000, and 5e-5 is half of the
  // table's fourth decimal.
  auto file = plexa::test::temp_home() / "table.csv";
  plexa::test::write_file(file, std::string(electrode_table_csv()));
  std::istringstream out(plexa::test::run_python(check, {file.string()}));
  // Starting at -1 keeps a script that prints nothing from passing as one with no bad rows.
  int bad = -1, n = 0;
  out >> bad >> n;
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(n, 343);
  auto csv = electrode_table_csv();
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 723);
  EXPECT_TRUE(csv.starts_with("channel,x,y,z,type\nLPA,-86.0761,-19.9897,-47.9860,EEG\n"));
}

TEST(ElectrodePositions, HeadFrameCoordinates) {
  const auto& m = channel_positions();
  // The same address twice shows that the map is shared between calls and not rebuilt.
  EXPECT_EQ(&m, &channel_positions());
  EXPECT_EQ(m.size(), 438u);
  struct Case {
    const char* key;
    float x, y;
  };
  // x grows to the right and y to the front, with CZ at the origin. T3 and T4 share the places of
  // T7 and T8. Pairs such as C3 and C4 are exact mirrors here, while AF9H and AF10H are not.
  for (auto c : {Case{"CZ", 0, 0},
                 Case{"FPZ", 0, 0.8975f},
                 Case{"FZ", 0, 0.4641f},
                 Case{"PZ", 0, -0.4502f},
                 Case{"OZ", 0, -0.9108f},
                 Case{"FP1", -0.2650f, 0.8915f},
                 Case{"FP2", 0.2650f, 0.8915f},
                 Case{"C3", -0.4804f, -0.0020f},
                 Case{"C4", 0.4804f, -0.0020f},
                 Case{"T7", -1.0326f, -0.0164f},
                 Case{"T8", 1.0326f, -0.0164f},
                 Case{"T3", -1.0326f, -0.0164f},
                 Case{"T4", 1.0326f, -0.0164f},
                 Case{"O1", -0.2599f, -0.9098f},
                 Case{"O2", 0.2599f, -0.9098f},
                 Case{"A1", -1.3660f, -0.1665f},
                 Case{"A2", 1.3660f, -0.1665f},
                 Case{"TP9", -1.1776f, -0.4665f},
                 Case{"TP10", 1.1776f, -0.4665f},
                 Case{"AF9H", -0.7332f, 0.7830f},
                 Case{"AF10H", 0.4490f, 0.9999f}}) {
    auto it = m.find(c.key);
    ASSERT_NE(it, m.end()) << c.key;
    // The expected values are rounded to four decimals, which can be off by 5e-5; the rest leaves
    // room for float rounding.
    EXPECT_NEAR(it->second[0], c.x, 6e-5) << c.key;
    EXPECT_NEAR(it->second[1], c.y, 6e-5) << c.key;
  }
  for (const char* gone : {"NZ", "IZ", "LPA", "RPA", "ECG1", "EOG", "HBO1", "ACCEL_X"})
    EXPECT_FALSE(m.contains(gone)) << gone;
  // REF rows are EEG rows: mirrored into a left/right pair although the table puts both right.
  EXPECT_LT(m.at("REF1")[0], 0.0f);
  EXPECT_GT(m.at("REF2")[0], 0.0f);
  EXPECT_EQ(m.at("REF1")[0], -m.at("REF2")[0]);
}

TEST(ElectrodePositions, SmallTables) {
  EXPECT_TRUE(build_positions("channel,x,y,z,type\n").empty());
  // Each row tries one rule: an excluded name in lower case with blanks, a type in lower case, a
  // coordinate that is no number, too few fields, one field too many, a type that only begins with
  // EEG, and an empty name.
  auto m = build_positions(
      "header\r\n"
      " nz ,1,2,3,EEG\n"
      "X01,1,0,0,eeg\n"
      "bad,1,x,0,EEG\n"
      "short,1,2\n"
      "E1,-10,0,0,EEG,extra\n"
      "E2,20,2,0,EEG\n"
      "E3,5,5,5,EEGX\n"
      "Q0,0,0,9,EEG\n"
      ",0,0,1,EEG\n");
  EXPECT_FALSE(m.contains("NZ"));
  EXPECT_FALSE(m.contains("BAD"));
  EXPECT_FALSE(m.contains("E3"));
  EXPECT_TRUE(m.contains(""));
  EXPECT_TRUE(m.contains("X01"));
  EXPECT_TRUE(m.contains("Q0"));
  ASSERT_TRUE(m.contains("E1") && m.contains("E2"));
  EXPECT_EQ(m.at("E1")[0], -m.at("E2")[0]);  // no CZ: not re-centred, but mirrored
  // The rows have y 0 and 2, yet the mirrored pair ends on one common y.
  EXPECT_EQ(m.at("E1")[1], m.at("E2")[1]);
  EXPECT_LT(m.at("E1")[0], 0.0f);
}

TEST(HeadTemplate, BuiltInDrawing) {
  const auto& t = head_template::TEMPLATE();
  std::vector<std::size_t> counts;
  for (const auto& l : t.polylines) counts.push_back(l.points.size());
  // A curve adds 40 points to its start, so 41 is one curve, 161 four and 321 eight; 2 is a
  // straight line. The order matters too, since the width checks below pick polylines by index.
  EXPECT_EQ(counts, (std::vector<std::size_t>{162, 162, 2, 41, 41, 41, 41, 41, 41, 41, 321, 321, 2, 161, 161}));
  EXPECT_NEAR(t.min_x, -1.1038f, 5e-4);
  EXPECT_NEAR(t.max_x, 1.1034f, 5e-4);
  EXPECT_NEAR(t.min_y, -1.1575f, 5e-4);
  EXPECT_NEAR(t.max_y, 1.2772f, 5e-4);
  EXPECT_NEAR(t.polylines[0].width, 0.0293f, 1e-4);
  for (std::size_t i : {0u, 3u, 4u, 9u}) EXPECT_GE(t.polylines[i].width, 0.0146f) << i;
  for (std::size_t i : {1u, 2u, 10u, 12u, 14u}) EXPECT_LE(t.polylines[i].width, 0.0049f) << i;
  auto svg = head_drawing_svg();
  EXPECT_NE(svg.find("viewBox=\"0 0 768 768\""), std::string_view::npos);
  std::size_t clips = 0;
  // Closing tags begin with "</" and are not counted, so this is the number of clip paths opened.
  for (auto at = svg.find("<clipPath"); at != std::string_view::npos; at = svg.find("<clipPath", at + 1)) ++clips;
  EXPECT_EQ(clips, 4u);
}

TEST(HeadTemplate, ParserRules) {
  auto one = head_template::parse(R"(<svg><path d="M 0 0 L 10 0" stroke-width="2"/></svg>)");
  ASSERT_EQ(one.polylines.size(), 1u);
  EXPECT_EQ(one.polylines[0].points, (std::vector<Point>{{-1, 0}, {1, 0}}));
  // The drawing is centred and divided by half its x extent: 0 to 10 becomes -1 to 1, and the
  // stroke shrinks with it, 2 / 5 = 0.4.
  EXPECT_FLOAT_EQ(one.polylines[0].width, 0.4f);
  EXPECT_EQ(std::tuple(one.min_x, one.max_x, one.min_y, one.max_y), std::tuple(-1.0f, 1.0f, 0.0f, 0.0f));

  auto rel = head_template::parse(R"(<path d="m0,0 l10,0">)");
  EXPECT_EQ(rel.polylines[0].points, one.polylines[0].points);
  auto minus = head_template::parse(R"(<path d="M0-2L4-2 1e-2">)");
  ASSERT_EQ(minus.polylines.size(), 1u);
  EXPECT_EQ(minus.polylines[0].points.size(), 2u);  // "1e-2" is 1, the command e, then -2
  // Paths inside defs are not drawn. With no points the bounds fall back to -1 to 1, so the extent
  // is never zero here.
  auto empty = head_template::parse("<svg><defs><path d=\"M0 0 L1 1\"/></defs></svg>");
  EXPECT_TRUE(empty.polylines.empty());
  EXPECT_EQ(std::tuple(empty.min_x, empty.max_x, empty.min_y, empty.max_y), std::tuple(-1.0f, 1.0f, -1.0f, 1.0f));
  auto tr = head_template::parse(R"X(<path d="M0 0 L10 0 Z M5 5" stroke-width="1" transform="matrix(2, 0 0 2 1 1)">)X");
  ASSERT_EQ(tr.polylines.size(), 1u);
  // Z adds the start point again, giving three points, and the lone M5 5 makes no polyline. The
  // matrix doubles the stroke to 2 and stretches x to 20, half of which is the divisor 10.
  EXPECT_EQ(tr.polylines[0].points.size(), 3u);
  EXPECT_FLOAT_EQ(tr.polylines[0].width, 2.0f / 10.0f);
  auto cubic = head_template::parse(R"(<path d="M0 0 C0 10 10 10 10 0">)");
  ASSERT_EQ(cubic.polylines[0].points.size(), 41u);
  // Point 20 of 40 steps is the curve's middle, y = 7.5. The bounds follow the drawn points: with
  // the control points at y = 10 the centre would be 5 and the result -0.5.
  EXPECT_FLOAT_EQ(cubic.polylines[0].points[20][1], -0.75f);  // (3.75 - 7.5) / 5: the y axis turned up

  EXPECT_EQ(tag_attr(R"(<path d="abc" x="1")", "d"), "abc");
  // A value without its closing quote gives nothing, and the name must match whole, so xd does not
  // answer for d.
  EXPECT_FALSE(tag_attr(R"(<path d="abc)", "d"));
  EXPECT_FALSE(tag_attr(R"(<path xd="abc")", "d"));
}
