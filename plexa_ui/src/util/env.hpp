#pragma once
// The one reader of environment variables; each caller states what a usable value is.
#include <optional>
#include <string>

namespace plexa::util {

struct EnvRule {
  bool utf8 = false;       // a value that is not valid UTF-8 counts as unset
  bool trim = false;       // Unicode white space is trimmed from both ends
  bool non_empty = false;  // an empty value (after trimming) counts as unset
};

// The value of `name` under `rule`; none when unset or not usable.
std::optional<std::string> env_var(const char* name, EnvRule rule = {});

// The CA file every HTTPS and WSS client trusts instead of the system's (`CURL_CA_BUNDLE`, trimmed);
// empty for the system's. Read once, on the first call from any thread: the environment is not read
// again while clients run.
const std::string& curl_ca_bundle();

}  // namespace plexa::util
