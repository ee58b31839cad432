// A request to run one mailbox: connect, find or take the files, move them, report.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/config.h"
#include "core/custom_date.h"
#include "engine/transfer.h"

namespace qmx {

class Job;
using JobQueue = BoundedQueue<std::shared_ptr<Job>>;

inline constexpr std::size_t kJobQueueCapacity = 10000;

class Job {
 public:
  // Fixed when the job is made.
  // Where the manager reports the job; held weakly, so that a queue and the jobs reported into
  // it never keep each other alive.
  std::weak_ptr<JobQueue> done;
  std::shared_ptr<qmx::Mailbox> mailbox;
  bool manual = false;
  bool test = false;
  // A target folder: only that folder is listed (a copy of the folder's identity).
  std::optional<ReceiveFolder> receiveFolder;
  std::optional<SenderFolder> senderFolder;

  // The job carries its own transfers (a batch file, a manual send): nothing is listed.
  void SetTransfers(std::vector<std::shared_ptr<Transfer>> transfers);
  bool CarriesTransfers() const;
  void AppendTransfer(std::shared_ptr<Transfer> transfer);
  std::vector<std::shared_ptr<Transfer>> Transfers() const;

  void Start(TimePoint now = Clock::now());
  // The first End decides; it also ends every transfer the job holds that has not ended yet.
  void End(const std::string& message, int result, TimePoint now = Clock::now());
  int Result() const;
  std::string ResultMessage() const;
  std::vector<std::string> ResultMessages() const;
  bool IsEnded() const;
  TimePoint Started() const;
  TimePoint Ended() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::shared_ptr<Transfer>>> transfer_;
  TimePoint started_{};
  TimePoint ended_{};
  int result_ = 0;
  std::vector<std::string> messages_;
};

}  // namespace qmx
