#pragma once
// Shared by the Record, Convert and Folders tests: temporary trees, Python-written recordings.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace plexa::test {

// A fresh directory under the test home.
std::filesystem::path fresh_dir(const std::string& tag);
void touch(const std::filesystem::path& p, const std::string& bytes = "");
void set_mtime(const std::filesystem::path& p, std::int64_t unix_secs);
// Runs /usr/bin/python3 with the arguments; answers its standard output (fails the test on error).
std::string python(const std::vector<std::string>& args, const std::string& stdin_text = "");
// Writes a recording database from `spec` (see make_recording.py); answers NumPy's counts.
nlohmann::json write_recording(const std::filesystem::path& db, const nlohmann::json& spec);
// Under `root`: a/subj-1_run-1.db and c/subj-2_run-1.db, and more ways to reach them: the links
// self -> . and a/up -> .., b -> a (a second name of a folder), a/subj-1_run-2.db -> subj-1_run-1.db
// and the hard link subj-1_run-3.db of the same file.
void link_maze(const std::filesystem::path& root);
// Polls `cond` until true or 30 s passed.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace plexa::test
