/*
 * Lexical path handling for slash paths and Windows paths, with Clean, Base, Dir and IsAbs bound
 * to one family by the build platform. Both families clean through cleanRest. The Windows side
 * first splits off a drive letter or a \\server\share volume, cleans the rest with backslashes,
 * and puts the volume back. Join concatenates with kSeparator and then cleans. No function touches
 * the file system.
 */
#include "platform/path_rules.h"

#include <vector>

namespace qmx::path_rules {

namespace {

bool isSlash(char c) { return c == '/'; }
bool isWinSeparator(char c) { return c == '/' || c == '\\'; }

// Lexical cleaning of the part after any volume name: repeated separators become one, "."
// elements go, ".." removes the element before it (or stays when nothing is left to remove
// in a relative path; is dropped right after a root).
template <typename IsSep>
std::string cleanRest(std::string_view path, char sep, IsSep is_sep) {
  const bool rooted = !path.empty() && is_sep(path[0]);
  std::vector<std::string_view> parts;
  // In "../a/..", the first ".." is kept and the floor becomes 1; "a" is pushed; the last ".."
  // pops "a", giving "..". In "../..", nothing above the floor is left to pop, so both ".." are
  // kept.
  size_t dotdot_floor = 0;  // elements below this index are ".." that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  // A relative path that cleans away completely gives ".", so "a/.." gives ".".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::string CleanSlash(std::string_view path) { return cleanRest(path, '/', isSlash); }

bool IsAbsSlash(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string BaseSlash(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes go first, so "a/b/" gives "b", and "///" shrinks to "/" and gives "/".
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string DirSlash(std::string_view path) {
  auto pos = path.rfind('/');
  // Keeps everything up to and including the last slash, then cleans it. "a/b/c" gives "a/b",
  // "file" gives ".", and "/x" gives "/".
  return CleanSlash(pos == std::string_view::npos ? std::string_view{} : path.substr(0, pos + 1));
}

std::string_view VolumeNameWindows(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return path.substr(0, 2);
  }
  // \\server\share, with either separator.
  if (path.size() >= 5 && isWinSeparator(path[0]) && isWinSeparator(path[1]) &&
      !isWinSeparator(path[2]) && path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !isWinSeparator(path[n])) ++n;
    if (n + 1 < path.size() && !isWinSeparator(path[n + 1])) {
      size_t m = n + 1;
      while (m < path.size() && !isWinSeparator(path[m])) ++m;
      return path.substr(0, m);
    }
  }
  return {};
}

std::string CleanWindows(std::string_view path) {
  std::string_view volume = VolumeNameWindows(path);
  std::string_view rest = path.substr(volume.size());
  std::string out(volume);
  for (char& c : out)
    if (c == '/') c = '\\';
  if (rest.empty()) {
    if (volume.size() > 2) return out;      // "\\server\share" stays as it is
    return std::string(path) + ".";          // "" -> ".", "C:" -> "C:."
  }
  return out + cleanRest(rest, '\\', isWinSeparator);
}

bool IsAbsWindows(std::string_view path) {
  std::string_view volume = VolumeNameWindows(path);
  if (volume.size() > 2) return true;  // a share is always absolute
  std::string_view rest = path.substr(volume.size());
  // "C:\x" is absolute, while "C:x" and "\x" are not, since they have no drive letter followed by
  // a separator.
  return !volume.empty() && !rest.empty() && isWinSeparator(rest[0]);
}

std::string BaseWindows(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isWinSeparator(path.back())) path.remove_suffix(1);
  // Trailing separators are stripped before the volume is removed, so "C:\" becomes "C:", then "",
  // and gives "\".
  path = path.substr(VolumeNameWindows(path).size());
  size_t i = path.size();
  while (i > 0 && !isWinSeparator(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string DirWindows(std::string_view path) {
  std::string_view volume = VolumeNameWindows(path);
  size_t i = path.size();
  while (i > volume.size() && !isWinSeparator(path[i - 1])) --i;
  // The separator stays with the part before the name, so "C:\a\b" cleans "\a\" to "\a" and gives
  // "C:\a".
  std::string dir = CleanWindows(path.substr(volume.size(), i - volume.size()));
  // For \\srv\share\x, the cleaned rest is "\", so only the share itself cleans to "." and comes
  // back bare.
  if (dir == "." && volume.size() > 2) return std::string(volume);  // a share's root
  return std::string(volume) + dir;
}

#if defined(_WIN32)
std::string Clean(std::string_view path) { return CleanWindows(path); }
std::string Base(std::string_view path) { return BaseWindows(path); }
std::string Dir(std::string_view path) { return DirWindows(path); }
bool IsAbs(std::string_view path) { return IsAbsWindows(path); }
#else
std::string Clean(std::string_view path) { return CleanSlash(path); }
std::string Base(std::string_view path) { return BaseSlash(path); }
std::string Dir(std::string_view path) { return DirSlash(path); }
bool IsAbs(std::string_view path) { return IsAbsSlash(path); }
#endif

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give "" rather than ".". Otherwise the result is always cleaned, so Join("a/",
  // "../c") gives "c".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  joined.push_back(kSeparator);
  joined.append(b);
  return Clean(joined);
}

}  // namespace qmx::path_rules
