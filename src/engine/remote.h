// What the engine needs of a session with a mailbox's server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/result.h"
#include "engine/listing.h"
#include "ssh/keys.h"

namespace qmx {

// Fills a buffer with the next bytes of a local source; 0 means it has ended.
using LocalSource = std::function<Result<std::size_t>(std::span<char>)>;

class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  // Writes everything the source gives, keeping many writes in flight; returns the byte count.
  virtual Result<std::uint64_t> WriteFrom(const LocalSource& source) = 0;
  struct Chunk {
    std::size_t bytes = 0;  // valid even when status is an error
    bool eof = false;
    Status status;
  };
  // Fills as much of the buffer as the file holds from where the last read ended.
  virtual Chunk Read(std::span<char> buffer) = 0;
  virtual Status Close() = 0;
};

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual Result<std::vector<ListEntry>> ReadDir(const std::string& folder) = 0;
  // Opens for writing, created when missing and emptied when present.
  virtual Result<std::unique_ptr<RemoteFile>> Create(const std::string& path) = 0;
  virtual Result<std::unique_ptr<RemoteFile>> OpenRead(const std::string& path) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual void Close() = 0;
};

using SessionOpener = std::function<Result<std::unique_ptr<RemoteSession>>(
    std::int64_t process, const Mailbox& mailbox, const SSHKey& signer,
    const std::vector<AuthorizedKey>& authorized_keys)>;

}  // namespace qmx
