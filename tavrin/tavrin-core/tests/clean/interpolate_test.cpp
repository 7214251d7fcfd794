/*
 * Checks the electrode position lookup, the interpolation matrix and the in-place repair of bad
 * channels. The registered operations read flat float64 files from a directory, call the library
 * and write the result back, returning an empty string on success or the error text on failure.
 * The tests call the same library functions directly on small sets of electrodes. The repair is
 * verified against a matrix built by hand from the good channels, so the matrix tests come first.
 * Full error strings are compared, which fixes both the wording and the order of the argument
 * checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "driver_ops.hpp"
#include "tavrin/interpolate.hpp"
#include "tavrin/interpolate/montage.hpp"

using tavrin::TavrinError;
using tavrin::interpolate::Position;
namespace interp = tavrin::interpolate;

namespace {

// The lookup result is dereferenced unchecked, so the names passed in must exist in the table.
// Output order follows the argument order, which decides what each matrix row and column means in
// the tests below.
std::vector<Position> montage_positions(std::initializer_list<const char*> names) {
  std::vector<Position> out;
  for (const char* n : names) out.push_back(*tavrin::interpolate::montage::standard_1020_position(n));
  return out;
}

const clean_test::RegisterOp interp_op("interp_matrix",
                                       [](const std::filesystem::path& dir, const clean_test::Params& p) {
                                         auto flat_src = clean_test::read_f64(dir / "src.f64");
                                         auto flat_tgt = clean_test::read_f64(dir / "tgt.f64");
                                         std::vector<Position> src, tgt;
                                         // Positions arrive as x, y, z triples. Testing i + 2 <
                                         // size drops an incomplete tail: with 7 values the loop
                                         // takes i = 0 and 3 and stops at 6, since 8 < 7 fails.
                                         // Writing size() - 2 instead would wrap around on an
                                         // empty file.
                                         for (std::size_t i = 0; i + 2 < flat_src.size(); i += 3)
                                           src.push_back({flat_src[i], flat_src[i + 1], flat_src[i + 2]});
                                         for (std::size_t i = 0; i + 2 < flat_tgt.size(); i += 3)
                                           tgt.push_back({flat_tgt[i], flat_tgt[i + 1], flat_tgt[i + 2]});
                                         (void)p;
                                         auto m = interp::make_interpolation_matrix(src, tgt);
                                         // Returning here leaves out.f64 unwritten, so a failed
                                         // run reports its error text alone.
                                         if (!m) return m.error().to_string();
                                         std::vector<double> out;
                                         // Copying by index fixes the file layout as row-major
                                         // whatever the matrix's own storage order: the weight of
                                         // source c for target r lands at r * cols + c.
                                         for (Eigen::Index r = 0; r < m->rows(); ++r)
                                           for (Eigen::Index c = 0; c < m->cols(); ++c) out.push_back((*m)(r, c));
                                         clean_test::write_f64(dir / "out.f64", out);
                                         return std::string();
                                       });

const clean_test::RegisterOp interp_bad_op("interp_bad",
                                           [](const std::filesystem::path& dir, const clean_test::Params& p) {
                                             auto x = clean_test::read_f64(dir / "x.f64");
                                             const auto flat = clean_test::read_f64(dir / "pos.f64");
                                             const auto badf = clean_test::read_f64(dir / "bad.f64");
                                             std::vector<Position> pos;
                                             for (std::size_t i = 0; i + 2 < flat.size(); i += 3)
                                               pos.push_back({flat[i], flat[i + 1], flat[i + 2]});
                                             // Indices are stored as doubles, and the range
                                             // constructor truncates them to size_t. The file must
                                             // therefore hold non-negative whole numbers.
                                             std::vector<std::size_t> bad(badf.begin(), badf.end());
                                             // The repair overwrites x itself, which is why x is
                                             // not const and why the whole array, good rows
                                             // included, is written out afterwards.
                                             auto r = interp::interpolate_bad_channels(x, p.count("n_ch"), pos, bad);
                                             if (!r) return r.error().to_string();
                                             clean_test::write_f64(dir / "out.f64", x);
                                             return std::string();
                                           });

const clean_test::RegisterOp montage_op("montage", [](const std::filesystem::path& dir, const clean_test::Params&) {
  std::string names;
  std::vector<double> out;
  // Names and coordinates are collected in one pass so the two files stay aligned: line k of
  // names.txt belongs to values 3k to 3k + 2 of out.f64, counting from 0.
  for (const auto& e : tavrin::interpolate::montage::STANDARD_1020) {
    names += std::string(e.name) + "\n";
    out.insert(out.end(), {e.x, e.y, e.z});
  }
  clean_test::write_text(dir / "names.txt", names);
  clean_test::write_f64(dir / "out.f64", out);
  return std::string();
});

}  // namespace

TEST(Montage, LookupIgnoresAsciiCaseOnly) {
  const auto cz = tavrin::interpolate::montage::standard_1020_position("Cz");
  ASSERT_TRUE(cz);
  // The expected values repeat the division by 1000 because the comparison is exact; a decimal
  // literal rounded by hand could differ in the last bit.
  EXPECT_EQ((*cz)[0], 0.4009 / 1000);
  EXPECT_EQ((*cz)[1], -9.167 / 1000);
  EXPECT_EQ((*cz)[2], 100.244 / 1000);
  for (const char* n : {"cz", "CZ"}) EXPECT_EQ(tavrin::interpolate::montage::standard_1020_position(n), cz) << n;
  // A trailing blank, an inner blank, an empty name and an extra letter must all miss, so the
  // lookup may neither trim its input nor accept a prefix.
  for (const char* n : {"Cz ", "C z", "", "Czz"})
    EXPECT_FALSE(tavrin::interpolate::montage::standard_1020_position(n)) << n;
  EXPECT_EQ(tavrin::interpolate::montage::standard_1020_position("fp1"),
            tavrin::interpolate::montage::standard_1020_position("Fp1"));
  // T3 and T7 are the older and newer names of one electrode site, so both must give the same
  // position.
  EXPECT_EQ(tavrin::interpolate::montage::standard_1020_position("T3"),
            tavrin::interpolate::montage::standard_1020_position("T7"));
}

TEST(Interpolation, MatrixShapesAndDegenerateInputs) {
  const std::vector<Position> one{{0.1, 0.0, 0.0}};
  auto m = interp::make_interpolation_matrix(one, one);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rows(), 1);
  EXPECT_NEAR((*m)(0, 0), 1.0, 1e-9);  // one source reproduces itself
  EXPECT_EQ(interp::make_interpolation_matrix({}, one).error().to_string(),
            "Invalid parameter: interpolation needs at least one source and one target position");
  EXPECT_FALSE(interp::make_interpolation_matrix(one, {}));
  // A source at the origin stays there: finite weights, no division by zero.
  const std::vector<Position> with_origin{{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}};
  // With one target the matrix has a single row, so checking row 0 across the columns covers every
  // weight.
  auto o = interp::make_interpolation_matrix(with_origin, montage_positions({"Cz"}));
  ASSERT_TRUE(o);
  for (Eigen::Index j = 0; j < o->cols(); ++j) EXPECT_TRUE(std::isfinite((*o)(0, j)));
}

TEST(Interpolation, RowsOfEachInterpolationSumToOne) {
  // The constant term of the augmented system makes every target an affine combination of sources.
  const auto src = montage_positions({"Fz", "Cz", "Pz", "C3", "C4", "F3", "F4", "P3", "P4", "O1", "O2"});
  // None of these targets is among the sources, so a row cannot reach the sum of 1 merely by
  // copying one electrode.
  const auto tgt = montage_positions({"FCz", "CPz", "Fp1"});
  auto m = interp::make_interpolation_matrix(src, tgt);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->rows(), 3);
  ASSERT_EQ(m->cols(), 11);
  for (Eigen::Index r = 0; r < 3; ++r) EXPECT_NEAR(m->row(r).sum(), 1.0, 1e-8);
}

// n_data is the total length over all channels, not the samples per channel: 8 values with 2
// channels means 4 samples each.
struct BadCase {
  const char* name;
  std::size_t n_channels, n_data, n_pos;
  std::vector<std::size_t> bad;
  std::string error;  // empty: success
};

TEST(Interpolation, BadChannelArgumentChecksInOrder) {
  // The rows show which check wins. Wrong positions are reported even when the data is empty, and
  // a ragged length or a position mismatch is reported even when the bad list is empty. Index 2 is
  // the first one out of range for 2 channels. In the last row {0, 1, 1} covers both channels,
  // with the duplicate adding nothing.
  const std::vector<BadCase> cases = {
      {"no channels", 0, 0, 0, {}, "Number of channels must be positive, got 0"},
      {"empty data, wrong positions",
       2,
       0,
       3,
       {0},
       "Invalid parameter: positions length 3 does not match n_channels 2"},
      {"empty data ok", 2, 0, 2, {0}, ""},
      {"ragged", 3, 10, 3, {}, "Invalid input dimensions: data length 10 is not divisible by 3 channels"},
      {"positions", 2, 8, 3, {}, "Invalid parameter: positions length 3 does not match n_channels 2"},
      {"index before good check",
       2,
       8,
       2,
       {2, 0},
       "Invalid parameter: bad channel index 2 out of range for 2 channels"},
      {"no good left", 2, 8, 2, {0, 1, 1}, "Invalid parameter: cannot interpolate: no good channels remain"},
  };
  for (const auto& c : cases) {
    std::vector<double> data(c.n_data, 1.0);
    // Identical positions do no harm here, because the cases either fail an argument check or
    // carry no data to repair.
    std::vector<Position> pos(c.n_pos, Position{0.05, 0.05, 0.05});
    auto r = interp::interpolate_bad_channels(data, c.n_channels, pos, c.bad);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name;
    else
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST(Interpolation, ReplacesOnlyBadRows) {
  const auto pos = montage_positions({"Fz", "Cz", "Pz", "C3", "C4"});
  const std::size_t n = 16;
  std::vector<double> data(5 * n);
  // Adding c to the phase makes the rows differ, so a weight applied to the wrong channel would
  // show up in the result.
  for (std::size_t c = 0; c < 5; ++c)
    for (std::size_t t = 0; t < n; ++t) data[c * n + t] = std::sin(0.3 * t + c);
  // The copy must be taken before the calls, which modify data in place.
  const auto orig = data;
  const std::vector<std::size_t> none;
  // An empty bad list must succeed and leave the data bit for bit unchanged.
  ASSERT_TRUE(interp::interpolate_bad_channels(data, 5, pos, none));
  EXPECT_EQ(data, orig);

  // The repeated index must count once: the result is compared with a single repair of channel 1
  // from the other four channels.
  const std::vector<std::size_t> bad{1, 1};
  ASSERT_TRUE(interp::interpolate_bad_channels(data, 5, pos, bad));
  // The good channels are listed in ascending order, so matrix columns 0, 1, 2 and 3 stand for
  // channels 0, 2, 3 and 4. The offsets 0, 2n, 3n and 4n in the sum below depend on this.
  std::vector<Position> from{pos[0], pos[2], pos[3], pos[4]};
  std::vector<Position> to{pos[1]};
  auto m = *interp::make_interpolation_matrix(from, to);
  for (std::size_t t = 0; t < n; ++t) {
    const double expect =
        m(0, 0) * orig[t] + m(0, 1) * orig[2 * n + t] + m(0, 2) * orig[3 * n + t] + m(0, 3) * orig[4 * n + t];
    // The repaired row gets a small tolerance because the library may add the products in another
    // order, whereas the good rows below must match exactly.
    EXPECT_NEAR(data[n + t], expect, 1e-12);
  }
  for (std::size_t c : {0u, 2u, 3u, 4u})
    for (std::size_t t = 0; t < n; ++t) EXPECT_EQ(data[c * n + t], orig[c * n + t]);
}
