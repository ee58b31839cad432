// One file to move, its outcome, and the bounded list of recent transfers that pages show.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/custom_date.h"
#include "core/result.h"

namespace qmx {

enum class TransferMode : int {
  ModeUpload = 0,
  ModeUploadWithBackup = 1,
  ModeUploadAndDelete = 2,
  ModeDownload = 3,
  ModeDownloadAndDelete = 4,
};

std::string_view String(TransferMode mode);
bool IsUpload(TransferMode mode);
bool IsDownload(TransferMode mode);

struct TransferMessage {
  TimePoint Date;
  std::string Message;
};

// The part of a path after its last "\" or "/" (the whole path without one), and the part before.
std::string_view FileNameOf(std::string_view path);
std::string_view FolderNameOf(std::string_view path);

class Transfer {
 public:
  // Fixed when the record is made, before it is queued; read without the lock.
  std::int64_t ProcessID = 0;
  std::int64_t TransferID = 0;
  std::shared_ptr<qmx::Mailbox> Mailbox;
  bool Test = false;
  std::string Local;
  std::string Remote;
  std::string EndLine;
  std::string Backup;
  TransferMode Mode = TransferMode::ModeUpload;
  std::string RunSync;
  std::string RunAsync;
  std::int64_t Size = 0;
  TimePoint ModTime{};  // the zero time when the file was not listed

  std::atomic<std::int64_t> Progress = 0;

  void Start(TimePoint now = Clock::now());
  void End(std::string_view message, int status, TimePoint now = Clock::now());
  void AddMessage(std::string_view message, TimePoint now = Clock::now());

  TimePoint Started() const;
  TimePoint Ended() const;
  int Status() const;
  std::vector<TransferMessage> Messages() const;

  double Rate(TimePoint now = Clock::now()) const;
  std::string PercentageDone() const;
  std::string_view LocalFileName() const { return FileNameOf(Local); }
  std::string_view LocalFolderName() const { return FolderNameOf(Local); }
  std::string_view RemoteFileName() const { return FileNameOf(Remote); }
  std::string_view RemoteFolderName() const { return FolderNameOf(Remote); }

 private:
  mutable std::mutex mu_;
  TimePoint started_{};
  TimePoint ended_{};
  int status_ = 0;
  std::vector<TransferMessage> messages_;
};

inline constexpr std::string_view kTransferDuplicated = "transfer duplicated";

class TransferList {
 public:
  // `capacity` is read at every addition: the setting may change while the list lives.
  explicit TransferList(std::function<int()> capacity) : capacity_(std::move(capacity)) {}

  void Add(std::shared_ptr<Transfer> transfer);
  Status AddNoDuplicate(std::shared_ptr<Transfer> transfer);
  void Clear();
  std::vector<std::shared_ptr<Transfer>> Records(int start, int count, int step) const;
  std::size_t Size() const;

 private:
  void addLocked(std::shared_ptr<Transfer> transfer);

  mutable std::mutex mu_;
  std::function<int()> capacity_;
  std::vector<std::shared_ptr<Transfer>> records_;  // oldest first
};

}  // namespace qmx
