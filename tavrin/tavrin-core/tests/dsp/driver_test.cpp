// Reference-parity driver. Skipped in normal runs; the pytest suite beside this file sets
// TAVRIN_DSP_CASES (a JSON list of cases) and TAVRIN_DSP_OUT, runs this test alone and compares the
// results with SciPy, MNE, PyWavelets and NumPy.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "driver_ops.hpp"

TEST(Driver, Run) {
  const char* in = std::getenv("TAVRIN_DSP_CASES");
  const char* out = std::getenv("TAVRIN_DSP_OUT");
  if (!in || !out) GTEST_SKIP() << "parity driver: run through the pytest suite";
  std::ifstream f(in);
  ASSERT_TRUE(f) << in;
  const auto cases = nlohmann::json::parse(f);
  nlohmann::json results = nlohmann::json::array();
  for (const auto& c : cases) {
    const std::string op = c.at("op");
    const auto& ops = dsp_driver::ops();
    auto it = ops.find(op);
    ASSERT_NE(it, ops.end()) << op;
    results.push_back(it->second(c));
  }
  std::ofstream o(out);
  o << results.dump();
}
