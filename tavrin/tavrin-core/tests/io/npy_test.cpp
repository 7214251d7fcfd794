/*
 * Checks the two NPY readers, read_npy_f64 for sample arrays and parse_npy_string_array for text
 * arrays. Each is first compared with the generated fixtures listed in npy.json, then run through
 * a table of small hand-made blobs that fixes its handling of odd and broken input, down to the
 * wording of the errors. The tables show that the readers differ in strictness: missing data bytes
 * are an error for floats, while the string reader returns what is there.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "io_fixtures.hpp"
#include "tavrin/io/db/npy.hpp"

using namespace iotest;
namespace npy = tavrin::io::db::npy;

// Encodes code points as the payload of a '<U' array, four bytes each with the lowest first:
// 0x1F600 becomes 00 F6 01 00. Values that are not valid characters pass through unchanged, which
// the surrogate and out-of-range cases need.
static std::vector<std::uint8_t> le32s(std::initializer_list<std::uint32_t> cps) {
  std::vector<std::uint8_t> b;
  for (auto c : cps)
    for (int i = 0; i < 4; ++i) b.push_back((c >> (8 * i)) & 0xFF);
  return b;
}

TEST(NpyFloat, MatchesNumpyInEveryVersionAndOrder) {
  // The auto makes a copy of the "floats" value, so it outlives the temporary document it came
  // from.
  auto cases = load_json(fixture("npy.json"))["floats"];
  for (const auto& c : cases) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    auto r = npy::read_npy_f64(bytes_of(fixture("npy_" + name + ".npy")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->fortran_order, c["fortran"].get<bool>());
    // The .f64 file holds the expected values as raw doubles. They are compared in stored order,
    // so for a Fortran-order array the reader is expected to report the flag and leave the values
    // as they lie.
    auto want = read_f64(fixture("npy_" + name + ".f64"));
    ASSERT_EQ(r->values.size(), want.size());
    if (!want.empty()) {  // bit-exact, NaN and -0 included
      EXPECT_EQ(std::memcmp(r->values.data(), want.data(), want.size() * 8), 0);
    }
  }
}

TEST(NpyFloat, RefusesBrokenBlobs) {
  // The valid blob that the broken variants start from: a 128-byte prefix followed by 24 data
  // bytes.
  auto good = npy_f64({1, 2, 3});
  auto truncated = good;
  truncated.resize(truncated.size() - 1);
  auto long_header = good;
  // Bytes 8 and 9 are the version 1 header length, low byte first. They now claim 0x7FFF = 32767
  // bytes in a blob of 152.
  long_header[8] = 0xFF;
  long_header[9] = 0x7F;
  auto v9 = good;
  v9[6] = 9;
  // A null text means that only the failure and its kind are checked. Both overflow cases are
  // needed. In the first, the product of the dimensions, 2^32 * 2^32 = 2^64, does not fit in 64
  // bits. In the second, the count 3e18 fits, but its size of 8 * 3e18 = 2.4e19 bytes is beyond
  // 2^64, about 1.8e19.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    const char* text;
  } cases[] = {
      {"short", {0x93, 'N', 'U'}, "float64 array: invalid NPY magic"},
      {"magic", std::vector<std::uint8_t>(good.size(), 'x'), "float64 array: invalid NPY magic"},
      {"version", v9, "float64 array: unsupported NPY version 9"},
      {"header past end", long_header, nullptr},
      {"data short", truncated, "float64 array: 23 data bytes for 3 values (needs 24)"},
      {"dtype", npy_blob("{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", {0, 0, 0, 0}),
       "float64 array: unsupported dtype '<f4' (expected '<f8')"},
      {"no descr", npy_blob("{'fortran_order': False, 'shape': (1,), }", {}),
       "float64 array: NPY header missing descr"},
      {"overflow", npy_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }", {}),
       "float64 array: shape product overflows"},
      {"overflow bytes", npy_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (3000000000000000000,), }", {}),
       "float64 array: shape product overflows"},
      {"bad dim", npy_blob("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,), }", {}),
       "float64 array: bad shape dimension '-1'"},
      {"no order", npy_blob("{'descr': '<f8', 'shape': (0,), }", {}),
       "float64 array: NPY header missing fortran_order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = npy::read_npy_f64(c.blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tavrin::TavrinError::Kind::Npy);
    if (c.text) { EXPECT_EQ(r.error().message(), c.text); }
  }
}

TEST(NpyString, MatchesNumpy) {
  // The whole document is kept in a variable because the loop below iterates over a reference into
  // it, which would dangle if the document were a temporary.
  const auto expect = load_json(fixture("npy.json"));
  for (const auto& c : expect["strings"]) {
    std::string name = c["name"];
    SCOPED_TRACE(name);
    auto r = npy::parse_npy_string_array(bytes_of(fixture("npystr_" + name + ".npy")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c["texts"].get<std::vector<std::string>>());
  }
}

TEST(NpyString, Rules) {
  // Builds a version 1 blob from a descr, a shape and raw payload bytes, none of which are checked
  // against each other, so contradictory arrays can be written down directly.
  auto u = [](const std::string& descr, const std::string& shape, std::vector<std::uint8_t> payload,
              const std::string& order = "False") {
    return npy_blob(fmt::format("{{'descr': '{}', 'fortran_order': {}, 'shape': {}, }}", descr, order, shape), payload);
  };
  using V = std::vector<std::string>;
  // Two elements of width 5: "hi" is padded with zeros, while "you!!" fills its field and so has
  // no terminator.
  std::vector<std::uint8_t> s5 = {'h', 'i', 0, 0, 0, 'y', 'o', 'u', '!', '!'};
  // Turned from version 1 into version 3 by hand: the version byte is changed, and two zero bytes
  // after the 16-bit length widen it to 32 bits. The prefix grows from 128 to 130 bytes, so the
  // case also shows that no 64-byte alignment is demanded.
  auto v3 = u("<U1", "(1,)", le32s({'x'}));
  v3[6] = 3;
  v3.insert(v3.begin() + 10, {0, 0});  // 32-bit header length
  // A row with a value in want must parse, even to an empty list; nullopt means it must fail with
  // error. The smaller of shape and payload decides the count: "(5,)" of width 2 over 3 bytes
  // gives "ab" and "c". Code points that are surrogates or beyond 0x10FFFF are dropped, whereas an
  // invalid UTF-8 byte becomes U+FFFD. That expected literal is split in two so that the "a" is
  // not read as another hex digit of the escape.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::optional<V> want;
    const char* error;
  } cases[] = {
      {"tiny", {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0}, V{}, nullptr},
      {"S width 5", u("|S5", "(2,)", s5), V{"hi", "you!!"}, nullptr},
      {"U width 3", u("<U3", "(1,)", le32s({'o', 'k', 0})), V{"ok"}, nullptr},
      {"U surrogate skipped", u("<U3", "(1,)", le32s({'a', 0xD800, 'b'})), V{"ab"}, nullptr},
      {"U beyond", u("<U2", "(1,)", le32s({0x110000, 0x1F600})), V{"\xF0\x9F\x98\x80"}, nullptr},
      {"S invalid utf8", u("|S2", "(1,)", {0xFF, 'a'}),
       V{"\xEF\xBF\xBD"
         "a"},
       nullptr},
      {"1x3", u("|S1", "(1, 3)", {'a', 'b', 'c'}), V{"a", "b", "c"}, nullptr},
      {"3x1", u("|S1", "(3, 1)", {'a', 'b', 'c'}), V{"a", "b", "c"}, nullptr},
      {"count limits", u("|S1", "(2,)", {'a', 'b', 'c'}), V{"a", "b"}, nullptr},
      {"data limits", u("|S2", "(5,)", {'a', 'b', 'c'}), V{"ab", "c"}, nullptr},
      {"partial group", u("<U2", "(1,)", {'a', 0, 0, 0, 'b', 0}), V{"a"}, nullptr},
      {"plus width", u("|S+1", "(1,)", {'z'}), V{"z"}, nullptr},
      {"width 0", u("|S0", "(3,)", {}), V{}, nullptr},
      {"v3 header", v3, V{"x"}, nullptr},
      {"2x3", u("|S1", "(2, 3)", {}), std::nullopt,
       "NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not supported"},
      {"3-D", u("|S1", "(1, 1, 1)", {}), std::nullopt,
       "NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not supported"},
      {"no shape", npy_blob("{'descr': '|S1', 'fortran_order': False}", {}), std::nullopt,
       "NPY shape is not 1-D or single-column/row 2-D; multi-channel string arrays not supported"},
      {"fortran", u("|S1", "(1,)", {'a'}, "True"), std::nullopt, "fortran_order=True is not supported"},
      {"big-endian U", u(">U1", "(1,)", {}), std::nullopt,
       "Unsupported NPY dtype >U1; only `<U<N>` and `|S<N>` are supported"},
      // A descr of another type is named, not reported missing.
      {"float dtype", u("<f8", "(1,)", {}), std::nullopt,
       "Unsupported NPY dtype <f8; only `<U<N>` and `|S<N>` are supported"},
      {"no descr", npy_blob("{'fortran_order': False, 'shape': (1,), }", {}), std::nullopt, "NPY header missing descr"},
      {"U width", u("<Ux", "(1,)", {}), std::nullopt, "NPY UTF-32 width parse: invalid digit found in string"},
      {"S width", u("|S", "(1,)", {}), std::nullopt, "NPY |S width parse: cannot parse integer from empty string"},
      {"magic", std::vector<std::uint8_t>(16, 'x'), std::nullopt, "Invalid NPY magic"},
      {"version", {0x93, 'N', 'U', 'M', 'P', 'Y', 4, 0, 0, 0, 0, 0}, std::nullopt, "Unsupported NPY version: 4"},
      {"v2 short", {0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0}, std::nullopt, "Truncated NPY v2+ header"},
      {"header past end", {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0xFF, 0, 0}, std::nullopt, "Truncated NPY file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = npy::parse_npy_string_array(c.blob);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      // The table lists the bare messages, and to_string puts the prefix in front. The float test
      // compares message() instead, which carries no such prefix.
      EXPECT_EQ(r.error().to_string(), std::string("NPY parse error: ") + c.error);
    }
  }
}
