/*
 * Prepares the runtime before any command runs. It seeds the random source from the clock, finds
 * the application folder, and loads config.json from it. It then fills in configuration defaults,
 * creates the working folders, points the logger at the logs folder and starts the engine. Each
 * step relies on the ones before, and the first failure is returned without running the later
 * steps.
 */
#include "cli/startup.h"

#include <chrono>

#include "core/catalogue.h"
#include "core/logger.h"
#include "core/paths.h"
#include "engine/sftp_remote.h"
#include "platform/path_rules.h"

namespace qmx::cli {

void CompleteConfig(Config& config) {
  // A language that cannot be resolved falls back to "pt-BR".
  config.SetLanguage(ResolveLanguage(config.Language()).value_or("pt-BR"));

  // Each mailbox takes its map key as its Name.
  for (auto& [name, mailbox] : config.Mailboxes) mailbox->Name = name;
  if (config.Mailboxes.empty()) config.FirstExecution = true;

  const std::string sep(1, path_rules::kSeparator);
  if (config.LogsFolder.empty()) config.LogsFolder = "$Path" + sep + "Logs";
  if (config.TemporaryFolder.empty()) config.TemporaryFolder = "$Path" + sep + "Temp";
  if (config.TransferAgents < 1) config.TransferAgents = 1;
  if (config.Managers < 1) config.Managers = 1;
  // Values under 10 become 1000, not 10: for example, 5 gives 1000, while 10 is kept.
  if (config.TransferRecords < 10) config.TransferRecords = 1000;
  if (config.HTTPConfigAddress.empty()) config.HTTPConfigAddress = "localhost";
  // A port outside 1 to 65535 becomes 9010.
  if (config.HTTPConfigPort < 1 || config.HTTPConfigPort > 65535) config.HTTPConfigPort = 9010;
  if (config.KeysFolder.empty()) config.KeysFolder = "$Path" + sep + "Keys";
}

Status StartUp(Runtime& runtime) {
  runtime.SeedRandom(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));

  auto folder = FindApplicationFolder();
  if (!folder) return std::unexpected(folder.error());
  runtime.app_folder = *folder;
  SetApplicationFolder(*folder);

  runtime.config_path = path_rules::Join(runtime.app_folder, "config.json");
  auto config = LoadConfig(runtime.config_path);
  if (!config) return std::unexpected(config.error());
  runtime.config = std::move(*config);
  CompleteConfig(*runtime.config);

  Config& c = *runtime.config;
  std::string logs_folder;
  // The logger uses the folder that CreateFolderIfNotExist returns for LogsFolder, picked out by
  // comparing setting addresses.
  for (const std::string* setting : {&c.TemporaryFolder, &c.LogsFolder, &c.KeysFolder}) {
    auto created = CreateFolderIfNotExist(*setting);
    if (!created) return std::unexpected(created.error());
    if (setting == &c.LogsFolder) logs_folder = *created;
  }
  Log().Reset(logs_folder, c.RemoveLogsAfter, Clock::now());
  runtime.StartEngine(SFTPSessionOpener(c), MachineDecrypter());
  return Ok();
}

}  // namespace qmx::cli
