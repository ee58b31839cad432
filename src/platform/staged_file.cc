/*
 * Streams whole files for the file commands. InputFile opens a file once, records its size and
 * device and inode, and compares those later against a path. StagedFile writes to a hidden
 * temporary file in the target's folder through WritebackWriter, which asks the kernel to write
 * out each 8 MiB stretch early. Commit then sets the mode, syncs, closes, renames over the final
 * name and syncs the folder, in that order. Any failure before the rename, or destruction without
 * Commit, removes the temporary file.
 */
#include "platform/staged_file.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/path_rules.h"

namespace qmx::platform {

namespace {

// Each stretch of this many bytes is handed to the disk as soon as it is written.
constexpr std::uint64_t kWritebackStretch = 8 << 20;

// The reason in lower case, as it reads inside "open x: no such file or directory".
std::string reasonText(int error_number) {
  // The first letter is lowered unless the second is also a capital. For example, "No such file or
  // directory" becomes "no such file or directory", while text that opens with two capitals is
  // left as it is.
  std::string text = std::error_code(error_number, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string describe(std::string_view op, const std::string& path, int error_number) {
  return fmt::sprintf("%s %s: %s", op, path, reasonText(error_number));
}

}  // namespace

InputFile::InputFile(int fd, std::string path, std::int64_t size, std::uint64_t device,
                     std::uint64_t inode)
    : fd_(fd), reader_(fd, std::move(path)), size_(size), device_(device), inode_(inode) {}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(other.fd_),
      reader_(std::move(other.reader_)),
      size_(other.size_),
      device_(other.device_),
      inode_(other.inode_) {
  // The moved-from object gets -1 so that its destructor does not close the descriptor that now
  // belongs to this one.
  other.fd_ = -1;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(describe("open", path, errno));
  struct stat st {};
  // fstat on the open descriptor describes the very file that was opened, even if the path is
  // replaced later.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(describe("stat", path, err));
  }
  // open succeeds on a directory for reading, so a directory is refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(describe("open", path, EISDIR));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Size, device and inode come from this one fstat. IsSameFile later compares only the device and
  // inode.
  return InputFile(fd, path, static_cast<std::int64_t>(st.st_size),
                   static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

bool InputFile::IsSameFile(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device_ &&
         static_cast<std::uint64_t>(st.st_ino) == inode_;
}

Result<std::size_t> StagedFile::WritebackWriter::Write(std::span<const char> bytes) {
  auto done = out_.Write(bytes);
  if (!done) return done;
  written_ += *done;
  // For example, after 9 MiB are written with nothing flushed, 9 MiB minus 0 reaches the 8 MiB
  // stretch, so bytes 0 to 9 MiB are queued and flushed_ becomes 9 MiB.
  if (written_ - flushed_ >= kWritebackStretch) {
    // Only a hint: a system without it flushes everything at Commit instead.
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return done;
}

// path_ copies path before writer_ takes it by move. This works only because path_ is declared
// before writer_.
StagedFile::StagedFile(int fd, std::string path, std::string temp, unsigned mode)
    : fd_(fd), path_(path), temp_(std::move(temp)), mode_(mode), writer_(fd, std::move(path)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      mode_(other.mode_),
      writer_(std::move(other.writer_)) {
  other.fd_ = -1;
  // Clearing the moved-from temp_ keeps its destructor from unlinking the file that this object
  // now owns.
  other.temp_.clear();
}

StagedFile::~StagedFile() { discard(); }

// After discard, fd_ is -1 and temp_ is empty, so a second call does nothing. Commit relies on
// this when it fails and the destructor runs later.
void StagedFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<StagedFile> StagedFile::Create(const std::string& path, unsigned mode) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replacing the link itself would cut it off from the file it names.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      ::free(resolved);
    }
  }
  // A target that does not exist yet skips both checks, so a new file can be created.
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(describe("open", path, EISDIR));
    // The rename would replace a file that the user could not have overwritten in place.
    if (::access(target.c_str(), W_OK) != 0) return Fail(describe("open", path, errno));
  }

  const std::string folder = path_rules::Dir(target);
  // The name stays in the target's folder so that rename never crosses file systems. For example,
  // "/data/out.bin" gives "/data/.out.bin.tmp-XXXXXX", and mkostemp replaces the six Xs.
  std::string temp = path_rules::Join(folder, "." + path_rules::Base(target) + ".tmp-XXXXXX");
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(describe("open", path, errno));
  return StagedFile(fd, target, std::move(temp), mode);
}

Status StagedFile::Commit() {
  auto failWith = [&](std::string_view op, int err) -> Status {
    discard();
    return Fail(describe(op, path_, err));
  };
  if (fd_ < 0) return failWith("write", EBADF);
  // The mode is set before the rename, so the final name never shows the temporary file's own
  // permissions.
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return failWith("write", errno);
  // fsync comes before rename, so the final name never refers to data still in memory only.
  if (::fsync(fd_) != 0) return failWith("write", errno);
  int rc = ::close(fd_);
  // fd_ becomes -1 whether close succeeds or fails, so discard does not close it a second time.
  fd_ = -1;
  if (rc != 0) return failWith("write", errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return failWith("rename", errno);
  // Once the rename succeeds, the temporary name no longer exists, and clearing temp_ keeps the
  // destructor from unlinking anything.
  temp_.clear();
  // Syncing the folder makes the rename itself durable. If it fails, the new file already has its
  // final name.
  if (auto synced = platform::SyncFolder(path_rules::Dir(path_)); !synced) return synced;
  return Ok();
}

}  // namespace qmx::platform
