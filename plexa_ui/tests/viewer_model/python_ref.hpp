#pragma once
// The reference side of the viewer model's tests: scripts run by /usr/bin/python3 (NumPy, SciPy,
// MNE, colorsys), and raw float64 files to hand arrays across.
#include "support/test_env.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace plexa::test {

// Runs `script` with the arguments; returns its standard output. Fails the test when the
// interpreter exits non-zero.
std::string run_python(const std::string& script, const std::vector<std::string>& args = {});
// Raw little-endian doubles.
std::vector<double> read_f64(const std::filesystem::path& p);
void write_f64(const std::filesystem::path& p, const std::vector<double>& v);

}  // namespace plexa::test
