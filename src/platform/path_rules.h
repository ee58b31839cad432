// Path rules as pure text functions, for both families of operating system. The Native
// functions follow the rules of the platform the binary is built for.
#pragma once

#include <string>
#include <string_view>

namespace qmx::path_rules {

// Slash rules ("a//b/../c" -> "a/c", "" -> ".", "/.." -> "/").
std::string CleanSlash(std::string_view path);
std::string BaseSlash(std::string_view path);  // last element; "/" for a root, "." for ""
std::string DirSlash(std::string_view path);   // everything but the last element, cleaned
bool IsAbsSlash(std::string_view path);

// Windows rules: both separators, drive names ("C:") and UNC shares ("\\server\share").
std::string CleanWindows(std::string_view path);
std::string BaseWindows(std::string_view path);
std::string DirWindows(std::string_view path);
bool IsAbsWindows(std::string_view path);
std::string_view VolumeNameWindows(std::string_view path);  // "C:", "\\server\share" or ""

#if defined(_WIN32)
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

std::string Clean(std::string_view path);
std::string Base(std::string_view path);
std::string Dir(std::string_view path);
bool IsAbs(std::string_view path);
// Joins non-empty elements with the separator and cleans the result ("" when all are empty).
std::string Join(std::string_view a, std::string_view b);

}  // namespace qmx::path_rules
