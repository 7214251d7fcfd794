#pragma once
#include <functional>
#include <map>
#include <string>

#include "driver_io.hpp"

namespace clean_test {
// An op reads its inputs from the case directory and writes its outputs there; returns "" or an error text.
using DriverOp = std::function<std::string(const std::filesystem::path&, const Params&)>;
std::map<std::string, DriverOp>& driver_ops();
struct RegisterOp {
  RegisterOp(const std::string& name, DriverOp op) { driver_ops()[name] = std::move(op); }
};
}  // namespace clean_test
