/*
 * Keeps the process-wide application folder and expands the $Path placeholder against it. Start-up
 * passes the result of FindApplicationFolder to SetApplicationFolder; Path and
 * CreateFolderIfNotExist then read the stored folder, which stays empty until that call.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/printf.h>

#include "platform/path_rules.h"
#include "platform/process_info.h"

namespace qmx {

namespace {
std::string& applicationFolderStorage() {
  // A function-local static exists before its first use, whatever order static initialisers run
  // in.
  static std::string folder;
  return folder;
}
}  // namespace

const std::string& ApplicationFolder() { return applicationFolderStorage(); }

void SetApplicationFolder(std::string folder) { applicationFolderStorage() = std::move(folder); }

Result<std::string> FindApplicationFolder() {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::unexpected(exe.error());
  return path_rules::Dir(*exe);
}

std::string ReplacePathPlaceholder(std::string_view path, std::string_view app_folder) {
  std::string out;
  out.reserve(path.size());
  size_t pos = 0;
  while (true) {
    size_t hit = path.find(kPathPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(path.substr(pos, hit - pos));
    out.append(app_folder);
    // Scanning resumes after the placeholder, so text from the folder is never searched again:
    // "$Path/logs" with folder "/opt/qmx" gives "/opt/qmx/logs".
    pos = hit + kPathPlaceholder.size();
  }
  out.append(path.substr(pos));
  return out;
}

std::string Path(std::string_view path) { return ReplacePathPlaceholder(path, ApplicationFolder()); }

Result<std::string> CreateFolderIfNotExist(std::string_view path) {
  std::string resolved = Path(path);
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) {
    int err = errno;
    // Only a missing path leads to creation; any other stat error, such as a denied permission, is
    // reported with its errno text.
    if (err == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(resolved, ec);
      if (ec) {
        return Fail(fmt::sprintf("unable to create folder {%s}. Error: %s", path, ec.message()));
      }
      return resolved;
    }
    return Fail(fmt::sprintf("unable to create folder {%s}. Error: %s", path, std::strerror(err)));
  }
  // Something that exists but is not a directory is reported, never replaced.
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::sprintf("provided folder {%s} is not a folder", path));
  return resolved;
}

}  // namespace qmx
