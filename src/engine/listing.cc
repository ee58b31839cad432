/*
 * Turns a job's folders into queued transfers. For each folder a FolderLister first logs every
 * entry with its pattern verdict and a summary. It then walks the same names again to build a
 * Transfer for each matching file, append it to the job and push it into the transfer queue. Send
 * folders are read from the local disk in sorted order; receive folders are read remotely by
 * ReadReceiveFolders and then handed to ListFilesToReceive. A bad pattern or unreadable folder
 * ends the job with result 1 through FolderLister::error, while ListSFTPDirRecursive only logs.
 */
#include "engine/listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/printf.h>
#include <re2/re2.h>

#include "core/logger.h"
#include "core/paths.h"
#include "platform/path_rules.h"

namespace qmx {

// Each pattern is compiled anew on every call. An empty list gives false, and the loop stops at
// the first match, so a bad pattern after a matching one is not reported. PartialMatch is
// unanchored: "\.csv" matches "a.csv.bak".
Result<bool> MatchRegexList(std::string_view name, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(pattern, options);
    if (!re.ok()) {
      return Fail(fmt::sprintf("regex pattern: %s is invalid. Error: %s", pattern, re.error()));
    }
    if (RE2::PartialMatch(name, re)) return true;
  }
  return false;
}

std::string CleanRemoteFolder(std::string_view remote) {
  // An empty folder stays empty, so JoinRemote then yields just the cleaned name.
  return remote.empty() ? std::string() : path_rules::CleanSlash(remote);
}

std::string JoinRemote(std::string_view folder, std::string_view name) {
  // Example: "out" and "a.txt" are joined as "out/a.txt" before CleanSlash applies the slash
  // rules.
  if (folder.empty()) return path_rules::CleanSlash(name);
  std::string joined(folder);
  joined.push_back('/');
  joined.append(name);
  return path_rules::CleanSlash(joined);
}

namespace {

using Line = std::string;

std::string fileLine(std::string_view tag, const ListEntry& e) {
  // The size is right-aligned in twelve columns.
  return fmt::sprintf("%s %s %12d %s", tag, FormatLocalTime(e.mtime), e.size, e.name);
}

// Reads a local folder: names in ascending order; each entry's information follows links.
Result<std::vector<std::string>> readLocalNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return Fail(fmt::sprintf("open %s: %s", folder, std::strerror(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno is cleared first so that only a
  // real failure leaves it non-zero.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(fmt::sprintf("readdir %s: %s", folder, std::strerror(err)));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<ListEntry> localInfo(const std::string& folder, const std::string& name) {
  struct stat st;
  const std::string path = path_rules::Join(folder, name);
  // stat follows links, so a link is described by its target. A name whose stat fails, such as one
  // removed since the folder was read, gives no entry.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  ListEntry e;
  e.name = name;
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = static_cast<std::int64_t>(st.st_size);
  e.mtime = Clock::from_time_t(st.st_mtim.tv_sec) +
            std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return e;
}

// What both listings share: the logging pass, the selection pass and the making of transfers.
class FolderLister {
 public:
  // ctx_ is a reference, so the context must outlive the lister; the mailbox name is copied once
  // for the log prefix.
  FolderLister(const ListingContext& ctx) : ctx_(ctx), name_(ctx.job->mailbox->Name) {}

  template <typename... Args>
  void info(std::string_view format, const Args&... args) {
    Log().LogInfof("[%d] [%s] " + std::string(format), ctx_.process, name_, args...);
  }
  template <typename... Args>
  void warning(std::string_view format, const Args&... args) {
    Log().LogWarningf("[%d] [%s] " + std::string(format), ctx_.process, name_, args...);
  }
  void error(const std::string& message) {
    Log().LogErrorf("[%d] [%s] %s", ctx_.process, name_, message);
    // Job::End keeps only the first message and result, so later errors are logged but do not
    // change the outcome.
    ctx_.job->End(message, 1);
  }

  // Logs every entry and the summary. False when a pattern is bad: the listing stops.
  template <typename InfoOf>
  bool listingPass(const std::vector<std::string>& names, const std::string& folder,
                   const std::vector<std::string>& patterns, bool quiet, InfoOf&& info_of) {
    // An empty folder is a warning, not a failure.
    if (names.empty()) {
      warning("No files found in {%s}", folder);
      return true;
    }
    int files = 0, folders = 0, matching = 0;
    for (const auto& n : names) {
      // Entries without information are skipped and not counted. Quiet suppresses the per-entry
      // lines, but the summary is still logged.
      auto e = info_of(n);
      if (!e) {
        warning("Unable to get information about file {%s}", n);
        continue;
      }
      if (e->is_dir) {
        if (!quiet) info("<DIR>  %s", e->name);
        ++folders;
        continue;
      }
      if (!patterns.empty()) {
        auto match = MatchRegexList(e->name, patterns);
        if (!match) {
          error(match.error().message);
          return false;
        }
        if (*match) ++matching;
        if (!quiet) info("%s", fileLine(*match ? "RegexMatch    <FILE>" : "RegexNotMatch <FILE>", *e));
      } else if (!quiet) {
        info("%s", fileLine("<FILE>", *e));
      }
      ++files;
    }
    if (!patterns.empty()) {
      info("Found {%d} files and {%d} folders in {%s}, {%d} files match to regex", files, folders,
           folder, matching);
    } else {
      info("Found {%d} files and {%d} folders in {%s}", files, folders, folder);
    }
    return true;
  }

  // Queues a transfer for every selected file. False when a pattern is bad.
  template <typename InfoOf, typename Make>
  bool selectionPass(const std::vector<std::string>& names, const std::vector<std::string>& patterns,
                     InfoOf&& info_of, Make&& make) {
    for (const auto& n : names) {
      // Information is fetched again here, so on the local side each file is stat'ed a second time
      // and may differ from what the logging pass showed.
      auto e = info_of(n);
      if (e && e->is_dir) continue;
      if (!e) {
        warning("Unable to get information about file {%s}", n);
        continue;
      }
      if (!patterns.empty()) {
        auto match = MatchRegexList(e->name, patterns);
        if (!match) {
          error(match.error().message);
          return false;
        }
        if (!*match) continue;
      }
      auto t = std::make_shared<Transfer>();
      t->ProcessID = ctx_.process;
      t->TransferID = ctx_.counter->Inc();
      t->Mailbox = ctx_.job->mailbox;
      t->Test = ctx_.job->test;
      t->ModTime = e->mtime;
      t->Size = e->size;
      make(*t, *e);
      // Test transfers are kept out of the shared transfer list but still belong to the job and go
      // through the queue.
      if (!t->Test) ctx_.transfer_list->Add(t);
      // Appending before the push lets a later Job::End reach this transfer even if no agent ever
      // takes it.
      ctx_.job->AppendTransfer(t);
      if (!ctx_.queue->Push(t)) {
        // The job gave up on its transfers (every agent failed): this one ends the same way.
        t->Start();
        t->End(ctx_.job->ResultMessage(), 1);
      }
    }
    return true;
  }

 private:
  const ListingContext& ctx_;
  std::string name_;
};

template <typename Folder>
bool sameFolder(const Folder& a, const Folder& b) {
  // Folders are identified by their local and remote paths only.
  return a.Local == b.Local && a.Remote == b.Remote;
}

}  // namespace

void ListFilesToSend(const ListingContext& ctx) {
  const Job& job = *ctx.job;
  if (job.receiveFolder) return;  // the job targets one receive folder only
  std::vector<SenderFolder> folders;
  {
    // The matching folders are copied under the configuration lock, and listing then runs on the
    // copies.
    std::lock_guard lock(ctx.config->Mutex());
    for (const auto& f : job.mailbox->SendFolders)
      if (!job.senderFolder || sameFolder(f, *job.senderFolder)) folders.push_back(f);
  }
  FolderLister lister(ctx);
  for (const auto& f : folders) {
    if (f.Disabled) {
      lister.warning("Send folder {%s} is disabled", f.Local);
      continue;
    }
    const std::string local = Path(f.Local);
    const std::string backup = f.Backup.empty() ? "" : Path(f.Backup);
    const std::string remote = CleanRemoteFolder(f.Remote);
    lister.info("Listing files from local folder {%s}...", local);
    auto names = readLocalNames(local);
    if (!names) {
      lister.error(fmt::sprintf("Unable to list files from local folder {%s}. Error: %s", local,
                                names.error().message));
      // A folder that cannot be read ends the job, yet the remaining folders are still listed; a
      // bad pattern instead stops the whole listing.
      continue;
    }
    auto info_of = [&](const std::string& n) { return localInfo(local, n); };
    if (!lister.listingPass(*names, local, f.Regex, f.DisabledListing, info_of)) return;
    bool ok = lister.selectionPass(*names, f.Regex, info_of, [&](Transfer& t, const ListEntry& e) {
      t.Local = path_rules::Join(local, e.name);
      t.Remote = JoinRemote(remote, e.name);
      t.Backup = backup.empty() ? "" : path_rules::Join(backup, e.name);
      // A configured backup folder switches the mode, so the backup path set above is used.
      t.Mode = backup.empty() ? TransferMode::ModeUpload : TransferMode::ModeUploadWithBackup;
      t.RunAsync = f.RunAsync;
      t.RunSync = f.RunSync;
    });
    if (!ok) return;
  }
}

std::vector<RemoteFolderListing> ReadReceiveFolders(const ListingContext& ctx,
                                                    const RemoteDirReader& read_dir) {
  const Job& job = *ctx.job;
  std::vector<RemoteFolderListing> out;
  if (job.senderFolder) return out;  // the job targets one send folder only
  {
    std::lock_guard lock(ctx.config->Mutex());
    for (const auto& f : job.mailbox->ReceiveFolders) {
      if (job.receiveFolder && !sameFolder(f, *job.receiveFolder)) continue;
      // Settings are copied under the lock; the remote reads below run after it is released.
      out.push_back({f, Path(f.Local), CleanRemoteFolder(f.Remote), std::vector<ListEntry>{}});
    }
  }
  for (auto& listing : out)
    if (!listing.folder.Disabled) listing.entries = read_dir(listing.remote);
  return out;
}

void ListFilesToReceive(const ListingContext& ctx, std::vector<RemoteFolderListing> folders) {
  FolderLister lister(ctx);
  for (auto& listing : folders) {
    const ReceiveFolder& f = listing.folder;
    if (f.Disabled) {
      lister.warning("Receive folder {%s} is disabled", f.Local);
      continue;
    }
    lister.info("Listing files from remote folder {%s}...", listing.remote);
    if (!listing.entries) {
      lister.error(fmt::sprintf("Unable to list files from remote folder {%s}. Error: %s",
                                listing.remote, listing.entries.error().message));
      continue;
    }
    std::vector<std::string> names;
    // Remote names keep the server's order, and the map lets both passes look entries up by name.
    std::map<std::string, const ListEntry*> by_name;
    for (const auto& e : *listing.entries) {
      names.push_back(e.name);
      by_name[e.name] = &e;
    }
    // Every name came from the entries, so the lookup always finds an entry.
    auto info_of = [&](const std::string& n) -> std::optional<ListEntry> { return *by_name[n]; };
    if (!lister.listingPass(names, listing.remote, f.Regex, f.DisabledListing, info_of)) return;
    bool ok = lister.selectionPass(names, f.Regex, info_of, [&](Transfer& t, const ListEntry& e) {
      t.Local = path_rules::Join(listing.local, e.name);
      t.Remote = JoinRemote(listing.remote, e.name);
      t.EndLine = f.EndLine;
      t.Mode = f.RemoveAfterCopy ? TransferMode::ModeDownloadAndDelete : TransferMode::ModeDownload;
      t.RunAsync = f.RunAsync;
      t.RunSync = f.RunSync;
    });
    if (!ok) return;
  }
}

void ListSFTPDirRecursive(std::int64_t process, const std::string& mailbox,
                          const RemoteDirReader& read_dir, const std::string& folder, int depth) {
  // Each level passes depth - 1, so a negative depth never reaches zero and the whole tree is
  // listed.
  if (depth == 0) return;
  Log().LogInfof("[%d] [%s] Listing files and folders in {%s}...", process, mailbox, folder);
  auto entries = read_dir(folder);
  // Failures here are only logged; they do not end any job.
  if (!entries) {
    Log().LogErrorf("[%d] [%s] Unable to list folder {%s}. Error: %s", process, mailbox, folder,
                    entries.error().message);
    return;
  }
  if (entries->empty()) {
    Log().LogWarningf("[%d] [%s] No files found in {%s}", process, mailbox, folder);
    return;
  }
  std::vector<std::string> sub_folders;
  int files = 0, folders = 0;
  for (const auto& e : *entries) {
    if (e.is_dir) {
      Log().LogInfof("[%d] [%s] <DIR>  %s", process, mailbox, e.name);
      // Example: "/" and "in" give "/in"; "/in" and "x" give "/in/x".
      sub_folders.push_back(folder.ends_with('/') ? folder + e.name : folder + "/" + e.name);
      ++folders;
    } else {
      Log().LogInfof("[%d] [%s] %s", process, mailbox, fileLine("<FILE>", e));
      ++files;
    }
  }
  Log().LogInfof("[%d] [%s] Found {%d} files and {%d} folders in {%s}", process, mailbox, files,
                 folders, folder);
  // Subfolders are visited in reverse of the server's order.
  for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it)
    ListSFTPDirRecursive(process, mailbox, read_dir, *it, depth - 1);
}

}  // namespace qmx
