#pragma once
// Files written whole: a reader sees the old content or the new, never half of it.
// (Not "ReplaceFile": windows.h makes that name a macro.)
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace platform {

// Writes `contents` to `path` atomically: into a new file in the same folder
// (named "." + the file's name + ".tmp-" + a number, so that a collector that
// reads *.prom never picks it up), flushed to the disk, then renamed over
// `path` (on Windows MoveFileEx with MOVEFILE_REPLACE_EXISTING, tried again
// for up to a second while a reader holds the old file open). A new file gets
// the permissions a newly created file gets (0666 less the umask on POSIX
// systems), so that a collector running as another user can read it. On an
// error the temporary file is removed and `path` is left as it was. `path`
// is UTF-8.
base::Status ReplaceFileAtomically(const std::string& path, std::string_view contents);

}  // namespace platform
