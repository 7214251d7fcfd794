#include "paths/paths.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

namespace plexa::paths {
namespace {

TEST(ReadText, WholeFileBytesAndNamedErrors) {
  auto dir = test::temp_home() / "read_text";
  std::string bytes("line\r\n\0\xff tail", 13);
  test::write_file(dir / "f.bin", bytes);
  test::write_file(dir / "empty", "");
  EXPECT_EQ(read_text(dir / "f.bin"), bytes);
  EXPECT_EQ(read_text(dir / "empty"), "");

  auto missing = read_text(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("nope.json"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  auto is_dir = read_text(dir);
  EXPECT_FALSE(is_dir) << "a directory is no text file";
}

}  // namespace
}  // namespace plexa::paths
