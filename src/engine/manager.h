// Mailbox managers: each takes jobs from the job queue one at a time and runs them end to end.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "engine/job.h"
#include "engine/listing.h"
#include "engine/remote.h"
#include "engine/transfer_agent.h"

namespace qmx {

inline constexpr std::size_t kTransferQueueSize = 1000;

// What every manager shares with the rest of the process.
struct ManagerEnvironment {
  Config* config = nullptr;
  std::string config_path;
  TransferList* transfer_list = nullptr;
  AgentPool* agents_pool = nullptr;
  SessionOpener open_session;
  // Turns a stored secret into clear text (the private key's pass phrase).
  SecretDecrypter decrypt;
  // How long a job that is not due yet waits before it goes back into the queue.
  std::chrono::milliseconds not_ready_pause{1000};
};

class Manager {
 public:
  explicit Manager(ManagerEnvironment& env, std::size_t transfer_queue_size = kTransferQueueSize)
      : env_(env), transfer_queue_size_(transfer_queue_size) {}

  // Runs jobs until the queue is closed and empty.
  void ProcessJobs(JobQueue& jobs);
  // Runs one job taken from `jobs` (which a job that is not due goes back into).
  void Process(const std::shared_ptr<Job>& job, JobQueue& jobs);

 private:
  Status checkFolders(const Mailbox& mailbox);
  void report(const std::shared_ptr<Job>& job);

  ManagerEnvironment& env_;
  std::size_t transfer_queue_size_;
};

}  // namespace qmx
