#pragma once
// Operation table of the parity driver: each op reads its case and returns a JSON result.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dsp_driver {

using Json = nlohmann::json;
using Op = std::function<Json(const Json&)>;

// Every operation registered by the driver_ops_*.cpp files.
std::map<std::string, Op>& ops();

struct Register {
  Register(const char* name, Op op) { ops()[name] = std::move(op); }
};

// Errors travel as {"error": display text}.
template <class E>
Json error_json(const E& e) {
  return Json{{"error", e.to_string()}};
}

inline std::vector<double> vec(const Json& j) {
  std::vector<double> v;
  v.reserve(j.size());
  for (const auto& x : j) v.push_back(x.is_null() ? NAN : x.get<double>());
  return v;
}

}  // namespace dsp_driver
