/*
 * Keeps a job's lifecycle state behind one mutex so the manager, listing threads and agents can
 * read and update it concurrently. Whether transfer_ holds a vector, even an empty one, is what
 * CarriesTransfers reports.
 */
#include "engine/job.h"

namespace qmx {

void Job::SetTransfers(std::vector<std::shared_ptr<Transfer>> transfers) {
  std::lock_guard lock(mu_);
  transfer_ = std::move(transfers);
}

bool Job::CarriesTransfers() const {
  std::lock_guard lock(mu_);
  return transfer_.has_value();
}

void Job::AppendTransfer(std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mu_);
  // The first append creates the vector, after which CarriesTransfers reports true for this job as
  // well.
  if (!transfer_) transfer_.emplace();
  transfer_->push_back(std::move(transfer));
}

std::vector<std::shared_ptr<Transfer>> Job::Transfers() const {
  std::lock_guard lock(mu_);
  // A copy of the pointers is returned, so callers iterate without holding the lock.
  return transfer_ ? *transfer_ : std::vector<std::shared_ptr<Transfer>>{};
}

void Job::Start(TimePoint now) {
  std::lock_guard lock(mu_);
  // A default TimePoint marks the job as not started; only the first call records a time.
  if (started_ == TimePoint{}) started_ = now;
}

void Job::End(const std::string& message, int result, TimePoint now) {
  std::lock_guard lock(mu_);
  if (ended_ != TimePoint{}) return;
  ended_ = now;
  result_ = result;
  if (!message.empty()) messages_.push_back(message);
  if (!transfer_) return;
  for (const auto& t : *transfer_) {
    // Each transfer receives Start and then End with the job's time, message and result.
    t->Start(now);
    t->End(message, result, now);
  }
}

int Job::Result() const {
  std::lock_guard lock(mu_);
  return result_;
}

std::string Job::ResultMessage() const {
  std::lock_guard lock(mu_);
  std::string out;
  // Messages are joined with no separator.
  for (const auto& m : messages_) out += m;
  return out;
}

std::vector<std::string> Job::ResultMessages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

bool Job::IsEnded() const {
  std::lock_guard lock(mu_);
  return ended_ != TimePoint{};
}

TimePoint Job::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

TimePoint Job::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace qmx
