/*
 * Runs the program. Main sets up the runtime and ends at once with status 0 when RunAsService
 * returns true. Otherwise it starts the web configuration listener when no arguments are given, or
 * looks up the first argument in a fixed command table and passes the rest to its handler. Each of
 * these paths ends through endProcess, which flushes stdout and exits without waiting on tasks,
 * using the status from FinishStatus.
 */
#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "cli/config_commands.h"
#include "cli/fileinfo.h"
#include "cli/key_file_commands.h"
#include "cli/start_command.h"
#include "cli/startup.h"
#include "cli/testconnection_command.h"
#include "cli/version_command.h"
#include "core/crypt.h"
#include "core/logger.h"
#include "core/machine_key.h"
#include "platform/socket.h"
#include "web/server.h"

namespace qmx::cli {

namespace {

using Handler = std::function<void(Runtime&, std::span<const std::string>)>;

[[noreturn]] void usageAndFail() {
  std::string_view text = UsageText();
  // Used both for an unknown command word and for encrypt without a password.
  Log().Fatal(text.substr(0, text.size() - 1));  // the console line adds the last line feed
}

void processFileInfo(Runtime&, std::span<const std::string> args) {
  // RunFileInfo writes to stdout, which is flushed because _Exit skips stdio's flushing; a
  // non-zero status also skips FinishStatus.
  int status = RunFileInfo(args, stdout);
  std::fflush(stdout);
  if (status != 0) std::_Exit(status);  // a file that could not be read ends the command
}

// Prints the stored form of a password, as config.json keeps it.
void processEncrypt(Runtime&, std::span<const std::string> args) {
  // Only the first argument is encrypted; any others are ignored.
  if (args.empty()) usageAndFail();
  auto encrypted = Encrypt(args[0], MachineKey());
  if (!encrypted) Log().Fatal(encrypted.error().message);
  Log().Print(*encrypted);
}

const std::map<std::string, Handler, std::less<>>& commands() {
  // Built once on the first call. std::less<> lets find also take string_view keys, and "ver" is a
  // second name for version.
  static const std::map<std::string, Handler, std::less<>> table = {
      {"version", processVersion},
      {"ver", processVersion},
      {"config", processConfig},
      {"start", processStart},
      {"mailbox", processMailbox},
      {"sendfolder", processSendFolder},
      {"receivefolder", processReceiveFolder},
      {"encrypt", processEncrypt},
      {"fileinfo", processFileInfo},
      {"testconnection", processTestConnection},
      {"createkey", processCreateKey},
      {"encryptfile", processEncryptFile},
      {"decryptfile", processDecryptFile},
      {"convert", processConvertFile},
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
  // With errors counted, the log is left open and the status is 1; otherwise it is closed and the
  // status is 0.
  if (Log().TotalError() > 0) return 1;
  Log().Close();
  return 0;
}

namespace {
// Ends the process at once: tasks that still run (jobs cut off by a stop, idle managers) end
// with it instead of being waited for.
[[noreturn]] void endProcess(int status) {
  // _Exit does not flush stdio buffers, so stdout is flushed here first.
  std::fflush(stdout);
  std::_Exit(status);
}
}  // namespace

int Main(int argc, char** argv) {
  // Lives until the process ends; never destroyed, since tasks may still use it then.
  platform::IgnoreBrokenPipes();
  Runtime& runtime = *new Runtime();
  // Start-up must succeed before anything else; its failure is fatal.
  if (auto started = StartUp(runtime); !started) Log().Fatal(started.error().message);
  // When RunAsService returns true, the log is closed and the process ends with 0 without reading
  // the command line.
  if (RunAsService(runtime, kServiceName)) {
    Log().Close();
    endProcess(0);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments the web configuration listener starts on the configured address and port,
  // and the process ends once that call returns.
  if (args.empty()) {
    web::StartHTTPConfig(runtime, runtime.config->HTTPConfigAddress,
                         runtime.config->HTTPConfigPort);
    endProcess(FinishStatus());
  }
  auto it = commands().find(args[0]);
  if (it == commands().end()) usageAndFail();
  // The handler gets the arguments after the command word: for "mailbox --name x" it sees "--name
  // x".
  it->second(runtime, std::span<const std::string>(args).subspan(1));
  endProcess(FinishStatus());
}

}  // namespace qmx::cli
