#pragma once
// Rules of the Convert view that need no drawing: the pattern, the name matcher, the folder checks.
#include <optional>
#include <string>
#include <string_view>

namespace plexa::ui::views::convert::validation {

// Trimmed (Unicode white space); empty becomes "*".
std::string normalized_pattern(std::string_view pattern);
// Bytewise, case-sensitive: "*" any run (empty too), "?" one byte, the rest itself; whole name.
bool glob_match(std::string_view name, std::string_view pattern);

// The folder a typed path names, as the Record view reads it: trimmed, a leading ~ is the home folder.
std::string resolved_dir(std::string_view typed);
// The backend runs elsewhere and reads a relative path against its own working folder: both checks
// take only full paths (after ~ is expanded).
std::optional<std::string> check_input_dir(std::string_view typed);
std::optional<std::string> check_output_dir(std::string_view typed);

}  // namespace plexa::ui::views::convert::validation
