// The configuration records, their JSON file and the rules that go with them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/custom_date.h"
#include "core/result.h"

namespace qmx {

inline constexpr std::string_view kMailboxAlreadyExist = "mailbox already exist";
inline constexpr std::string_view kMailboxNotFound = "mailbox not found";

// Last element of a local path by the platform's rules; a root gives the whole path.
std::string AliasFromLocal(std::string_view local);

struct SenderFolder {
  std::string Alias;
  std::string Local;
  std::string Remote;
  std::string Backup;
  std::int32_t RemoveBackupAfter = 0;
  bool Disabled = false;
  bool DisabledListing = false;
  std::string RunAsync;
  std::string RunSync;
  std::vector<std::string> Regex;

  // Fills an empty (or blank) alias from the local folder and returns the alias.
  std::string ParseAlias();

  friend bool operator==(const SenderFolder&, const SenderFolder&) = default;
};

struct ReceiveFolder {
  std::string Alias;
  std::string Local;
  std::string Remote;
  std::string EndLine;
  bool RemoveAfterCopy = false;
  bool Disabled = false;
  bool DisabledListing = false;
  std::string RunAsync;
  std::string RunSync;
  std::vector<std::string> Regex;

  std::string ParseAlias();
  bool IsEndLineBinary() const;
  bool IsEndLineWindows() const;
  bool IsEndLineLinux() const;

  friend bool operator==(const ReceiveFolder&, const ReceiveFolder&) = default;
};

class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // A new mailbox object with the same stored fields (not its sessions or deleted mark).
  std::shared_ptr<Mailbox> Clone() const;

  std::string Name;  // the key in the configuration's mailbox map; never stored inside
  std::string Address;
  std::int32_t Port = 0;
  std::string User;
  std::string Password;  // encrypted secret string
  bool ValidateHostKey = false;
  bool PasswordAuthentication = false;
  bool PublicKeyAuthentication = false;
  bool Disabled = false;
  bool ConnectionByProxy = false;
  std::int32_t ConnectionInterval = 0;  // minutes
  std::int32_t Sessions = 0;
  std::string Protocol;
  std::optional<CustomDate> LastConnection;
  std::vector<SenderFolder> SendFolders;
  std::vector<ReceiveFolder> ReceiveFolders;

  bool IsAbleForExecution() const;
  bool IsReadyForExecution(TimePoint now = Clock::now()) const;

  // Waits, polling once a second, until one of the mailbox's sessions is free, and takes it.
  void LockSession();
  // Takes a session when one is free right now.
  bool TryLockSession();
  void ReleaseSession();
  int SessionsInUse() const;

  bool Deleted() const { return deleted_.load(); }
  void MarkDeleted() { deleted_.store(true); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> deleted_ = false;
  int sessions_in_use_ = 0;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Version;
  bool FirstExecution = false;
  std::int64_t TransferSequence = 0;
  std::string PrivateKey;
  std::string PrivateKeyPassword;  // encrypted secret string
  std::string AuthorizedKeys;
  std::string LogsFolder;
  std::string TemporaryFolder;
  std::string KeysFolder;
  std::int32_t RemoveLogsAfter = 0;
  std::int32_t Managers = 0;
  std::int32_t TransferAgents = 0;
  std::int32_t TransferRecords = 0;
  std::int32_t DeepFolderList = 0;
  std::string HTTPConfigAddress;
  std::int32_t HTTPConfigPort = 0;
  bool DisableAutoupdate = false;
  std::optional<CustomDate> LastUpdateCheck;
  std::string ProxyAddress;
  std::int32_t ProxyPort = 0;
  bool ProxyTLSEnabled = false;
  std::string ProxyType;
  std::string ProxyUser;
  std::string ProxyPassword;  // encrypted secret string
  std::map<std::string, std::shared_ptr<qmx::Mailbox>> Mailboxes;  // ascending byte order

  // The language is read by page rendering without the lock, so it is replaced as a whole.
  std::string Language() const;
  void SetLanguage(std::string language);

  // Guards the mailbox map, the sequence, the file write and every change of a stored field.
  std::mutex& Mutex() const { return mu_; }

  // Writes the whole configuration to the path: a complete new file replaces the old one.
  Status Save(const std::string& path);
  // The configuration's JSON text, as Save writes it (with a final line feed).
  std::string ToJsonText() const;

  Status AddMailbox(std::shared_ptr<qmx::Mailbox> mailbox);
  Status UpdateMailbox(const std::string& old_name, std::shared_ptr<qmx::Mailbox> mailbox);
  Status DeleteMailbox(const std::string& name);
  Result<std::shared_ptr<qmx::Mailbox>> Mailbox(const std::string& name) const;
  std::int64_t AddSequence();
  bool IsProxyEnabled() const;

 private:
  std::string toJsonTextLocked() const;

  mutable std::mutex mu_;
  std::atomic<std::shared_ptr<const std::string>> language_{std::make_shared<const std::string>()};
};

std::unique_ptr<Config> DefaultConfig();
// A missing file gives DefaultConfig(); any other failure is returned.
Result<std::unique_ptr<Config>> LoadConfig(const std::string& path);
// Reads a configuration from JSON text (the first JSON value; anything after it is ignored).
Result<std::unique_ptr<Config>> ParseConfig(std::string_view text);

}  // namespace qmx
