#include "engine/manager.h"

#include <thread>

#include <fmt/printf.h>

#include "core/counter.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/wait_group.h"
#include "engine/files.h"

namespace qmx {

void Manager::ProcessJobs(JobQueue& jobs) {
  while (auto job = jobs.Pop()) Process(*job, jobs);
}

void Manager::report(const std::shared_ptr<Job>& job) {
  // A closed queue (a service stop) or one that nobody waits on any more drops the report.
  if (auto done = job->done.lock()) done->Push(job);
}

Status Manager::checkFolders(const Mailbox& mailbox) {
  std::vector<ReceiveFolder> receive;
  std::vector<SenderFolder> send;
  {
    std::lock_guard lock(env_.config->Mutex());
    receive = mailbox.ReceiveFolders;
    send = mailbox.SendFolders;
  }
  for (const auto& f : receive) {
    if (f.Local.empty()) return Fail("reception folder not provided");
    if (auto st = CreateFolderIfNotExist(f.Local); !st) return std::unexpected(st.error());
    if (f.Remote.empty()) return Fail("server send folder not provided");
  }
  for (const auto& f : send) {
    if (f.Local.empty()) return Fail("send folder not provided");
    if (auto st = CreateFolderIfNotExist(f.Local); !st) return std::unexpected(st.error());
    if (f.Remote.empty()) return Fail("server reception folder not provided");
    if (!f.Backup.empty()) {
      if (auto st = CreateFolderIfNotExist(f.Backup); !st) return std::unexpected(st.error());
    }
  }
  return Ok();
}

void Manager::Process(const std::shared_ptr<Job>& job, JobQueue& jobs) {
  Mailbox& mailbox = *job->mailbox;
  Config& config = *env_.config;
  const bool carries = job->CarriesTransfers();

  if (mailbox.Deleted() || (mailbox.Disabled && !carries)) {
    report(job);
    return;
  }
  job->Start();
  if (!job->manual && !job->test && !mailbox.IsReadyForExecution()) {
    std::this_thread::sleep_for(env_.not_ready_pause);
    jobs.Push(job);  // a closed queue (the run is over) drops it
    return;
  }
  if (!job->test) {
    std::lock_guard lock(config.Mutex());
    mailbox.LastConnection = CustomDate(Clock::now());
  }
  if (!job->test && !mailbox.IsAbleForExecution()) {
    std::string message = fmt::sprintf("Mailbox {%s} is not able for execution", mailbox.Name);
    Log().LogWarningf("%s", message);
    job->End(message, 1);
    report(job);
    return;
  }
  if (auto folders = checkFolders(mailbox); !folders) {
    Log().LogError(folders.error());
    job->End(folders.error().message, 1);
    report(job);
    return;
  }

  TransferQueue queue(transfer_queue_size_);
  const std::int64_t process = config.AddSequence();
  DeleteOldBackupFiles(process, config, mailbox);

  auto failJob = [&](const std::string& message) {
    Log().LogErrorf("[%d] [%s] %s", process, mailbox.Name, message);
    job->End(message, 1);
  };

  // The private key is needed only for a public-key login, the known keys only when the
  // server's key is checked; a mailbox that uses neither runs without those files.
  std::string key_path, key_password, authorized_path;
  {
    std::lock_guard lock(config.Mutex());
    key_path = config.PrivateKey;
    key_password = config.PrivateKeyPassword;
    authorized_path = config.AuthorizedKeys;
  }
  SSHKey signer;
  if (mailbox.PublicKeyAuthentication) {
    auto key = LoadPrivateKey(key_path, key_password, env_.decrypt);
    if (!key) {
      failJob(key.error().message);
      report(job);
      return;
    }
    signer = *key;
  }
  std::vector<AuthorizedKey> known;
  if (mailbox.ValidateHostKey) {
    auto list = LoadAuthorizedKeys(authorized_path);
    if (!list.status) {
      failJob(list.status.error().message);
      report(job);
      return;
    }
    known = std::move(list.keys);
  }

  mailbox.LockSession();
  auto opened = env_.open_session(process, mailbox, signer, known);
  if (!opened) {
    failJob(opened.error().message);
    report(job);
    mailbox.ReleaseSession();
    return;
  }
  std::unique_ptr<RemoteSession> session = std::move(*opened);
  RemoteDirReader read_dir = [&](const std::string& folder) { return session->ReadDir(folder); };

  if (job->test) {
    int depth;
    {
      std::lock_guard lock(config.Mutex());
      depth = config.DeepFolderList;
    }
    ListSFTPDirRecursive(process, mailbox.Name, read_dir, "/", depth);
  }

  // Agents: up to the mailbox's session count, borrowed from the shared pool.
  JobAgents job_agents;
  WaitGroup agents_done;
  std::vector<std::jthread> agent_tasks;
  std::mutex agent_tasks_mu;
  const int wanted = mailbox.Sessions < 1 ? 1 : mailbox.Sessions;
  agents_done.Add();
  std::jthread dispatcher([&] {
    for (int i = 0; i < wanted; ++i) {
      auto agent = env_.agents_pool->Pop();
      if (!agent) break;  // the pool never closes while the process runs
      agents_done.Add();
      job_agents.Joined();
      std::lock_guard lock(agent_tasks_mu);
      agent_tasks.emplace_back([&, agent = *agent] {
        agent->Do(queue, signer, known, job_agents);
        agents_done.Done();
      });
    }
    agents_done.Done();
  });

  Counter counter;
  ListingContext ctx{process, job, &counter, &config, env_.transfer_list, &queue};
  auto releaseListingSession = [&] {
    if (!session) return;
    session->Close();
    session.reset();
    mailbox.ReleaseSession();
  };
  // The listing session only reads the remote folders; it is given back before any transfer
  // waits for room in the queue, so that with a single session the agents can still start.
  if (carries) {
    releaseListingSession();
    for (const auto& t : job->Transfers()) {
      t->ProcessID = process;
      t->TransferID = counter.Inc();
      if (!queue.Push(t)) break;
    }
  } else {
    auto remote_folders = ReadReceiveFolders(ctx, read_dir);
    releaseListingSession();
    std::jthread send_listing([&] { ListFilesToSend(ctx); });
    ListFilesToReceive(ctx, std::move(remote_folders));
  }
  // Leaving the scope above joined the send listing.
  queue.Close();
  dispatcher.join();
  agents_done.Wait();
  {
    std::lock_guard lock(agent_tasks_mu);
    agent_tasks.clear();
  }
  if (auto saved = config.Save(env_.config_path); !saved) Log().LogError(saved.error());
  report(job);
}

}  // namespace qmx
