// The program's version and the client version text that names the build's platform.
#pragma once

#include <string>

namespace qmx {

inline constexpr const char* kVersion = QMX_VERSION;

// "linux" here, "windows" on a Windows build: the word the update index and provisioning use.
std::string PlatformWord();
// "<os> <arch>" with the usual short names ("linux amd64").
std::string PlatformDescription();
// "qmx-1.6.2-linux" on this platform.
std::string ClientVersion();

}  // namespace qmx
