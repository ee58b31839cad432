/*
 * Implements transfer records and the bounded history of recent transfers. A Transfer keeps its
 * start and end times, status and messages under its own mutex, while agents bump the atomic
 * Progress counter without locking. TransferList keeps records oldest first, trims the oldest when
 * an addition would go past the capacity read at that moment, and hands out pages walked in either
 * direction.
 */
#include "engine/transfer.h"

#include <algorithm>

#include <fmt/printf.h>

namespace qmx {

std::string_view String(TransferMode mode) {
  switch (mode) {
    case TransferMode::ModeUpload: return "upload";
    case TransferMode::ModeUploadWithBackup: return "upload with backup";
    case TransferMode::ModeUploadAndDelete: return "upload and delete";
    case TransferMode::ModeDownload: return "download";
    case TransferMode::ModeDownloadAndDelete: return "download and delete";
  }
  return "unknow";
}

bool IsUpload(TransferMode mode) {
  return mode == TransferMode::ModeUpload || mode == TransferMode::ModeUploadWithBackup ||
         mode == TransferMode::ModeUploadAndDelete;
}

bool IsDownload(TransferMode mode) {
  return mode == TransferMode::ModeDownload || mode == TransferMode::ModeDownloadAndDelete;
}

std::string_view FileNameOf(std::string_view path) {
  // Both separators count, so "a\b/c.txt" gives "c.txt" here and "a\b" from FolderNameOf.
  auto pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string_view FolderNameOf(std::string_view path) {
  auto pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? std::string_view{} : path.substr(0, pos);
}

void Transfer::Start(TimePoint now) {
  std::lock_guard lock(mu_);
  if (started_ == TimePoint{}) started_ = now;
}

void Transfer::End(std::string_view message, int status, TimePoint now) {
  std::lock_guard lock(mu_);
  // A transfer ends only once: later calls, such as a second failure report, are ignored along
  // with their message and status.
  if (ended_ != TimePoint{}) return;
  ended_ = now;
  status_ = status;
  if (!message.empty()) messages_.push_back({now, std::string(message)});
}

void Transfer::AddMessage(std::string_view message, TimePoint now) {
  if (message.empty()) return;
  std::lock_guard lock(mu_);
  messages_.push_back({now, std::string(message)});
}

TimePoint Transfer::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

TimePoint Transfer::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int Transfer::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<TransferMessage> Transfer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

double Transfer::Rate(TimePoint now) const {
  TimePoint started, ended;
  {
    std::lock_guard lock(mu_);
    started = started_;
    ended = ended_;
  }
  if (started == TimePoint{}) return 0;
  // An unfinished transfer is measured up to now; for example, 5,000,000 bytes over 2.5 s gives
  // 2,000,000 bytes per second.
  auto elapsed = (ended != TimePoint{} ? ended : now) - started;
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds == 0) return 0;
  return static_cast<double>(Progress.load()) / seconds;
}

std::string Transfer::PercentageDone() const {
  // For example, Progress 512 of Size 2048 gives "25.0%", and a zero Size gives "0.0%".
  double share = Size > 0 ? static_cast<double>(Progress.load()) / static_cast<double>(Size) * 100 : 0;
  return fmt::sprintf("%.1f%%", share);
}

void TransferList::addLocked(std::shared_ptr<Transfer> transfer) {
  // A capacity below 1 is treated as 1. With capacity 3 and 5 records held after the setting was
  // lowered, 3 are erased, so 2 remain and the new one is added.
  const auto capacity = static_cast<std::size_t>(std::max(1, capacity_()));
  if (records_.size() >= capacity) {
    records_.erase(records_.begin(),
                   records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - capacity + 1));
  }
  records_.push_back(std::move(transfer));
}

void TransferList::Add(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mu_);
  addLocked(std::move(transfer));
}

Status TransferList::AddNoDuplicate(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mu_);
  const std::string_view name = transfer->LocalFileName();
  for (const auto& r : records_) {
    // Records with status 0 (not ended yet, or ended successfully) block a duplicate. Failed
    // records do not, so a failed file can be retried.
    if (r->LocalFileName() == name && r->Size == transfer->Size && r->ModTime == transfer->ModTime &&
        r->Status() == 0) {
      return Fail(std::string(kTransferDuplicated));
    }
  }
  addLocked(std::move(transfer));
  return Ok();
}

void TransferList::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::vector<std::shared_ptr<Transfer>> TransferList::Records(int start, int count, int step) const {
  std::lock_guard lock(mu_);
  const int n = static_cast<int>(records_.size());
  std::vector<std::shared_ptr<Transfer>> out;
  // A negative start begins at the newest record. For example, start -1, count 10, step -1 returns
  // up to ten records newest first, and the walk stops at either end of the list.
  int index = start < 0 ? n - 1 : start;
  while (count > 0 && index >= 0 && index < n) {
    out.push_back(records_[static_cast<std::size_t>(index)]);
    index += step;
    --count;
  }
  return out;
}

std::size_t TransferList::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace qmx
