/*
 * Tests the two guards on outside input: reading a file whole under a byte cap, and parsing JSON
 * under a nesting limit. Both return either a value or an error text, and the tests match on that
 * text because it has to name the cause. The file tests build real files, a pipe and a link under
 * a temporary home.
 */
#include "paths/paths.hpp"
#include "support/test_env.hpp"
#include "util/json_limits.hpp"
#include "util/json_strict.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace plexa::paths {
namespace {

// This is 1048576 bytes, the number the error texts below must contain.
constexpr std::size_t kCap = 1 << 20;

TEST(ReadText, WholeFileBytesAndNamedErrors) {
  auto dir = test::temp_home() / "read_text";
  // The length is given because the embedded NUL would otherwise end the string after 6 bytes.
  std::string bytes("line\r\n\0\xff tail", 13);
  test::write_file(dir / "f.bin", bytes);
  test::write_file(dir / "empty", "");
  EXPECT_EQ(read_text(dir / "f.bin", kCap), bytes);
  EXPECT_EQ(read_text(dir / "empty", kCap), "");
  EXPECT_EQ(read_text(dir / "f.bin", bytes.size()), bytes) << "a file exactly at the cap is whole";

  auto missing = read_text(dir / "nope.json", kCap);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nope.json"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// Each of these would block the caller or grow it without bound if it were read like a file.
TEST(ReadText, RefusesWhatIsNoBoundedRegularFile) {
  auto dir = test::temp_home() / "read_text_hostile";
  std::filesystem::create_directories(dir);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  {
    // Extending the file sets its size to 1 GiB without writing that much data, so the size limit
    // is tested cheaply.
    int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  test::write_file(dir / "big", std::string(kCap + 1, 'x'));
  struct Case {
    const char* name;
    std::string want;
  };
  for (const Case& c : {Case{"fifo", "not a regular file"}, Case{"zero", "not a regular file"},
                        Case{"sparse", "larger than 1048576 bytes"}, Case{"big", "larger than 1048576 bytes"},
                        Case{"", "Is a directory"}}) {
    // The empty name stands for the directory itself.
    auto got = read_text(c.name[0] ? dir / c.name : dir, kCap);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().find(c.want), std::string::npos) << c.name << ": " << got.error();
  }
  // Root can read a file whatever its mode, so the refusal can be tested just for other users.
  if (::geteuid() != 0) {
    test::write_file(dir / "locked", "{}");
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
    auto got = read_text(dir / "locked", kCap);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("Permission denied"), std::string::npos) << got.error();
  }
}

TEST(ParseJson, RefusesDeepNestingAndKeepsOrdinaryDocuments) {
  // Wraps the number 1 in the given count of brackets: two levels of '{' give {"k":{"k":1}}.
  auto nested = [](std::size_t levels, char open, char close) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += open == '{' ? "{\"k\":" : "[";
    s += "1";
    s.append(levels, close);
    return s;
  };
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    EXPECT_TRUE(util::parse_json(nested(util::kMaxJsonDepth, open, close))) << open;
    // The limit itself passes above; one level more must fail, and so must a depth far beyond it.
    for (std::size_t levels : {util::kMaxJsonDepth + 1, std::size_t{100000}}) {
      auto deep = util::parse_json(nested(levels, open, close));
      ASSERT_FALSE(deep) << open << levels;
      EXPECT_EQ(deep.error(), "nesting deeper than 256 levels");
      // The callback accepts everything, so a refusal can come from the depth alone.
      auto strict = util::parse_json_strict(nested(levels, open, close), [](auto&) { return true; });
      ASSERT_FALSE(strict) << open << levels;
      EXPECT_EQ(strict.error(), "nesting deeper than 256 levels");
    }
    // Unclosed: the parser stops at the limit, not at the end of the text.
    EXPECT_FALSE(util::parse_json(std::string(100000, open)));
  }
  auto ok = util::parse_json(R"({"a":[1,{"b":null}],"c":"d"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1]["b"], nullptr);
  EXPECT_FALSE(util::parse_json("{\"a\":")) << "a syntax error is still an error";
}

}  // namespace
}  // namespace plexa::paths
