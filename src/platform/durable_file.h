// Whole-file writes that a crash cannot leave half done.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx::platform {

// Replaces the file at `path` with `data`: written to a hidden temporary name in the same folder,
// flushed to disk and renamed over the target. The file carries exactly the permission bits
// `mode` (the process umask does not apply) from its creation on. Messages name `path`.
Status WriteFileDurably(const std::string& path, std::string_view data, unsigned int mode);

}  // namespace qmx::platform
