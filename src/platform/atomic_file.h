// Writing a whole file so that a crash, a full disk or a power loss leaves either the old
// content or the new one, never a mixture.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/result.h"

namespace qmx::platform {

// Writes `content` to a temporary file beside `path` created with `mode`, flushes it to disk,
// renames it over `path` and flushes the folder. On failure the temporary file is removed and
// `path` is unchanged. Errors read "open <path>: <reason>" or "write <path>: <reason>".
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Flushes a folder's entries (a rename into it) to disk.
Status SyncFolder(const std::string& folder);

}  // namespace qmx::platform
