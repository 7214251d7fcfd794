/*
 * Holds the op registry as a function-local static, created on first use, so that registration
 * works in whatever order the source files are initialised.
 */
#include "driver_ops.hpp"

namespace clean_test {
std::map<std::string, DriverOp>& driver_ops() {
  static std::map<std::string, DriverOp> ops;
  return ops;
}
}  // namespace clean_test
