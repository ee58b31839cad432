/*
 * Names the operating system and processor architecture the binary was compiled for, chosen by
 * preprocessor checks, and builds the client version text from the version constant and the
 * platform word.
 */
#include "core/version.h"

#include <fmt/printf.h>

namespace qmx {

std::string PlatformWord() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

namespace {
std::string architectureWord() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}
}  // namespace

std::string PlatformDescription() { return PlatformWord() + " " + architectureWord(); }

std::string ClientVersion() { return fmt::sprintf("qmx-%s-%s", kVersion, PlatformWord()); }

}  // namespace qmx
