#pragma once
// The tests' temporary files and folders go under $TMPDIR (/tmp when it is unset or empty).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plexa::test {

inline std::filesystem::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

// A name template for mkstemp and mkdtemp: <root>/<prefix>XXXXXX.
inline std::string temp_template(std::string_view prefix) {
  return (temp_root() / (std::string(prefix) + "XXXXXX")).string();
}

// A fresh folder <root>/<prefix>XXXXXX; throws when none can be made.
inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string t = temp_template(prefix);
  if (!::mkdtemp(t.data())) throw std::runtime_error("cannot make a temporary folder from " + t);
  return t;
}

}  // namespace plexa::test
