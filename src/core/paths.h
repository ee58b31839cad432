// The application folder and the "$Path" placeholder that configured paths may hold.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qmx {

inline constexpr std::string_view kPathPlaceholder = "$Path";

// The folder that holds the running executable. Start-up sets it once, before any other task
// runs; it never changes afterwards.
const std::string& ApplicationFolder();
void SetApplicationFolder(std::string folder);

// Works out the folder of the running executable (absolute, cleaned).
Result<std::string> FindApplicationFolder();

// Every "$Path" replaced by the application folder; nothing else changes.
std::string Path(std::string_view path);
std::string ReplacePathPlaceholder(std::string_view path, std::string_view app_folder);

// Resolves "$Path", creates the folder with its missing parents (0755) when absent, and returns
// the resolved path. Messages name the folder as given.
Result<std::string> CreateFolderIfNotExist(std::string_view path);

}  // namespace qmx
