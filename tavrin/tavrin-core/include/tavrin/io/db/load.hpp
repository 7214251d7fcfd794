#pragma once
// One-shot load of a whole recording database.

#include <string_view>

#include "tavrin/error.hpp"
#include "tavrin/io/models.hpp"

namespace tavrin::io::db::load {

// Every signal device of the recording; the markers of all marker streams become annotations of
// every signal device, relative to its first time stamp. Read-only; runs on any thread.
Result<models::DeviceMap> load_db(std::string_view path);

}  // namespace tavrin::io::db::load
