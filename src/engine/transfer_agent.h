// The pooled worker that carries out single transfers over a session of its own.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "engine/commands.h"
#include "engine/listing.h"
#include "engine/remote.h"
#include "engine/transfer.h"

namespace qmx {

// Size of the buffer each agent reads downloads into.
inline constexpr std::size_t kReceiveBufferSize = 16 * 1024 * 1024;

class TransferAgent;
using AgentPool = BoundedQueue<std::shared_ptr<TransferAgent>>;

// What the agents need from the process: shared by all of them.
struct AgentEnvironment {
  Config* config = nullptr;
  SessionOpener open_session;
  AsyncTasks* async_tasks = nullptr;
  std::function<std::uint64_t()> random;
};

// The agents working on one job. When the last of them gives up because its session failed,
// it stays to end the transfers still queued with that failure, so that no transfer waits for
// an agent that will never come and no listing waits for queue room forever.
class JobAgents {
 public:
  void Joined();
  // Returns true when the caller was the last agent still working.
  bool Left();

 private:
  std::mutex mu_;
  int working_ = 0;
};

class TransferAgent : public std::enable_shared_from_this<TransferAgent> {
 public:
  TransferAgent(AgentEnvironment& env, AgentPool& pool) : env_(env), pool_(pool) {}

  // Carries out transfers from the queue until it is closed and empty, or until this agent's
  // session fails; then goes back to the pool.
  void Do(TransferQueue& queue, const SSHKey& signer, const std::vector<AuthorizedKey>& keys,
          JobAgents& agents);

 private:
  Status upload(Transfer& t, RemoteSession& session);
  Status download(Transfer& t, RemoteSession& session, std::span<char> buffer);
  std::string temporaryPath() const;

  AgentEnvironment& env_;
  AgentPool& pool_;
};

}  // namespace qmx
