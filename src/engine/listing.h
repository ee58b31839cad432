// Folder listing and file selection: what a job's listings log and which transfers they make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/config.h"
#include "core/counter.h"
#include "core/result.h"
#include "engine/job.h"
#include "engine/transfer.h"

namespace qmx {

using TransferQueue = BoundedQueue<std::shared_ptr<Transfer>>;

struct ListEntry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  TimePoint mtime{};
};

// The entries of a remote folder in the server's order, without "." and "..".
using RemoteDirReader = std::function<Result<std::vector<ListEntry>>(const std::string& folder)>;

// True when any pattern (RE2 syntax, unanchored) matches the name; the first pattern that does
// not compile is an error.
Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns);

// Doubled and trailing slashes dropped, "." and ".." resolved; an empty folder stays empty.
std::string CleanRemoteFolder(std::string_view remote);
// The remote folder and a name joined by slash rules.
std::string JoinRemote(std::string_view folder, std::string_view name);

struct ListingContext {
  std::int64_t process = 0;
  std::shared_ptr<Job> job;
  Counter* counter = nullptr;
  Config* config = nullptr;
  TransferList* transfer_list = nullptr;
  TransferQueue* queue = nullptr;
};

// Lists the job's send folders on the local disk and queues the selected files.
void ListFilesToSend(const ListingContext& ctx);

// The receive folders a job takes, each with its remote entries already read. Reading them all
// first lets the job give its listing session back before any transfer waits for queue room.
struct RemoteFolderListing {
  ReceiveFolder folder;  // a copy of the settings, taken under the configuration lock
  std::string local;     // resolved
  std::string remote;    // cleaned
  Result<std::vector<ListEntry>> entries;
};
std::vector<RemoteFolderListing> ReadReceiveFolders(const ListingContext& ctx,
                                                    const RemoteDirReader& read_dir);
// Logs and selects the files of the folders read before, queueing a transfer for each.
void ListFilesToReceive(const ListingContext& ctx, std::vector<RemoteFolderListing> folders);

// Logs the remote folder tree to `depth` levels (a negative depth lists all of it).
void ListSFTPDirRecursive(std::int64_t process, const std::string& mailbox,
                          const RemoteDirReader& read_dir, const std::string& folder, int depth);

}  // namespace qmx
