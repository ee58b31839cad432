#include "cli/dispatch.h"

#include <cstdio>
#include <string_view>

#include "core/version.h"

namespace qmx::cli {

int Main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "ver")) {
    std::printf("%s\n", ClientVersion().c_str());
    return 0;
  }
  return 1;
}

}  // namespace qmx::cli
