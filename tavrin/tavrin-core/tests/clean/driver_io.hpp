/*
 * Gives the test ops helpers that move whole arrays of doubles to and from disk in the machine's
 * own byte order, and a parameter table whose getters convert the text at each lookup.
 */
#pragma once
// Raw float64 files and key=value parameter files exchanged with the Python parity scripts.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace clean_test {

inline std::vector<double> read_f64(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  // The file size sets the count; leftover bytes are ignored, so 20 bytes give two values.
  std::vector<double> v(std::filesystem::file_size(p) / sizeof(double));
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  return v;
}

inline void write_f64(const std::filesystem::path& p, const std::vector<double>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
}

inline void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

struct Params {
  std::map<std::string, std::string> kv;
  // A missing key throws std::out_of_range here and in num and count, so optional keys are tested
  // with has first.
  std::string str(const std::string& k) const { return kv.at(k); }
  double num(const std::string& k) const { return std::strtod(kv.at(k).c_str(), nullptr); }
  std::size_t count(const std::string& k) const { return std::strtoull(kv.at(k).c_str(), nullptr, 10); }
  bool has(const std::string& k) const { return kv.count(k) != 0; }
};

inline Params read_params(const std::filesystem::path& p) {
  Params out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line)) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without one are
    // skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) out.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace clean_test
