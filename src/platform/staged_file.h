// Whole-file streams for the file commands: an input opened once (with its size and identity),
// and an output written under a temporary name beside its final path, so that nobody ever finds a
// half-written or unverified file under the name the user asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/byte_io.h"
#include "core/result.h"
#include "platform/fd_io.h"

namespace qmx::platform {

class InputFile {
 public:
  // Opens a regular file for reading. Errors read "open <path>: <reason>".
  static Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  ByteReader& Reader() { return reader_; }
  std::int64_t Size() const { return size_; }
  // Whether `path` names this very file, through symbolic links and hard links alike. A path
  // that does not exist names no file.
  bool IsSameFile(const std::string& path) const;

 private:
  InputFile(int fd, std::string path, std::int64_t size, std::uint64_t device, std::uint64_t inode);

  int fd_;
  platform::FdReader reader_;
  std::int64_t size_;
  std::uint64_t device_;
  std::uint64_t inode_;
};

class StagedFile {
 public:
  // Creates the temporary file beside `path`. When `path` is a symbolic link, the file it points
  // to is the one replaced, as writing through the link would. Errors read
  // "open <path>: <reason>".
  static Result<StagedFile> Create(const std::string& path, unsigned mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the temporary file unless Commit succeeded.
  ~StagedFile();

  ByteWriter& Writer() { return writer_; }
  // Flushes the data to disk, gives the file its mode and puts it in place under its final name,
  // replacing a file of that name. Errors read "write <path>: <reason>" or
  // "rename <path>: <reason>"; the temporary file is then gone and the final name untouched.
  Status Commit();

 private:
  // Writes through to the descriptor and asks the system to start writing each full stretch to
  // disk at once, so that the flush at the end finds little left to do.
  class WritebackWriter final : public ByteWriter {
   public:
    WritebackWriter(int fd, std::string name) : fd_(fd), out_(fd, std::move(name)) {}
    Result<std::size_t> Write(std::span<const char> bytes) override;

   private:
    int fd_;
    platform::FdWriter out_;
    std::uint64_t written_ = 0;
    std::uint64_t flushed_ = 0;
  };

  StagedFile(int fd, std::string path, std::string temp, unsigned mode);
  void discard();

  int fd_;
  std::string path_;
  std::string temp_;
  unsigned mode_;
  WritebackWriter writer_;
};

}  // namespace qmx::platform
