#pragma once
// Opening a recording for reading.

#include <string_view>

#include "tavrin/error.hpp"

namespace tavrin::io::file {

// A read-only descriptor on `path` when it names a regular file. The open does not block (a FIFO
// would wait for a writer for ever, a device could be read for ever); the descriptor is blocking
// again once the file is known to be regular. Errors are I/O errors: the system's text for a file
// that cannot be opened ("No such file or directory"), "Is a directory", or "<path> is not a
// regular file".
Result<int> open_regular(std::string_view path);

// Success when `path` names a regular file, from its status (no descriptor is opened, so no lock
// the process holds on the file is lost); otherwise the error open_regular gives.
Status check_regular(std::string_view path);

// A write-only descriptor on `path`, created or truncated as fopen(path, "wb") does, without
// waiting: a FIFO that nobody reads fails at once (ENXIO) instead of blocking the open for ever. A
// device (or a FIFO being read) is written as a file is; the descriptor is blocking again.
Result<int> create_for_writing(std::string_view path);

}  // namespace tavrin::io::file
