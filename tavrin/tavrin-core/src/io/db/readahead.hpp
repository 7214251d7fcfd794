#pragma once
// A file layer for connections that read a long run of rows in file order (internal to the
// database readers): each read of the database file that misses is served from one larger read
// of the pages after it, so a run of pages costs one system call instead of one per page.

namespace tavrin::io::db::readahead {

// The name to open such a connection with (registered on first use, never the default).
const char* vfs_name();

}  // namespace tavrin::io::db::readahead
