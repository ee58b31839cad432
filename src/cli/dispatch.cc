#include "cli/dispatch.h"

#include <functional>
#include <map>
#include <vector>

#include "cli/startup.h"
#include "cli/version_command.h"
#include "core/logger.h"
#include "web/server.h"

namespace qmx::cli {

namespace {

using Handler = std::function<void(Runtime&, std::span<const std::string>)>;

const std::map<std::string, Handler, std::less<>>& commands() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"version", processVersion},
      {"ver", processVersion},
  };
  return table;
}

}  // namespace

std::string_view UsageText() {
  return "Usage of qmx:\n"
         "  version\n"
         "       use to show current version\n"
         "  autoconfig <args>\n"
         "       use to automatically configure client settings\n"
         "  config <args>\n"
         "       use to configure client settings\n"
         "  start <args>\n"
         "       start mailboxes transfers\n"
         "  mailbox <args>\n"
         "       use to configure mailbox\n"
         "  sendfolder <args>\n"
         "       use to configure mailbox send file folder\n"
         "  receivefolder <args>\n"
         "       use to configure mailbox receive file folder\n"
         "  encryptfile <args>\n"
         "       use to encrypt files\n"
         "  decryptfile <args>\n"
         "       use to decrypt files\n"
         "  createkey <args>\n"
         "       use to create private keys\n"
         "  fileinfo <file1> <file2> ... <fileN>\n"
         "       use to show information about the file\n"
         "  convert <args>\n"
         "       use to convert file end line\n";
}

int FinishStatus() {
  if (Log().TotalError() > 0) return 1;
  Log().Close();
  return 0;
}

int Main(int argc, char** argv) {
  Runtime runtime;
  if (auto started = StartUp(runtime); !started) Log().Fatal(started.error().message);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    web::StartHTTPConfig(runtime, runtime.config->HTTPConfigAddress,
                         runtime.config->HTTPConfigPort);
    return FinishStatus();
  }
  auto it = commands().find(args[0]);
  if (it == commands().end()) {
    Log().Fatal(std::string(UsageText().substr(0, UsageText().size() - 1)));
  }
  it->second(runtime, std::span<const std::string>(args).subspan(1));
  return FinishStatus();
}

}  // namespace qmx::cli
