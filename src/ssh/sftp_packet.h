// SFTP version 3 wire format: packet building and parsing, file attributes and the texts of
// the server's status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qmx::sftp {

inline constexpr std::uint32_t kVersion = 3;

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersionReply = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

enum OpenFlags : std::uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

enum AttrFlags : std::uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000,
};

struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // POSIX mode bits, file type included
  std::optional<std::uint32_t> atime;        // seconds since 1970
  std::optional<std::uint32_t> mtime;

  bool IsDir() const;
  bool IsRegular() const;
  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

struct DirEntry {
  std::string name;
  std::string long_name;
  FileAttributes attrs;
};

// The text a user sees for a status: the server's message when it sent one, else the usual
// text of the code ("No such file", "Permission denied", ...).
std::string StatusText(std::uint32_t code, std::string_view message);

// Builds one packet: the length prefix is filled in by Finish().
class PacketWriter {
 public:
  // type, then (for every type but INIT) a request id placeholder that SetId fills.
  explicit PacketWriter(std::uint8_t type, bool with_id = true);
  PacketWriter& U8(std::uint8_t v);
  PacketWriter& U32(std::uint32_t v);
  PacketWriter& U64(std::uint64_t v);
  PacketWriter& String(std::string_view s);
  PacketWriter& Attrs(const FileAttributes& attrs);
  // Room for `n` raw bytes at the end, returned for the caller to fill; Shrink trims unused room.
  char* Reserve(std::size_t n);
  void Shrink(std::size_t n);
  std::size_t Size() const { return data_.size(); }
  // Overwrites four bytes at `at` (a length written before the bytes it counts were known).
  void PatchU32(std::size_t at, std::uint32_t v);
  std::string Finish();

 private:
  std::string data_;
};

// Places a request id into a finished packet.
void SetRequestId(std::string& packet, std::uint32_t id);

// Reads fields from a packet body; every read fails once the body is exhausted.
class PacketReader {
 public:
  explicit PacketReader(std::string_view data) : data_(data) {}
  std::optional<std::uint8_t> U8();
  std::optional<std::uint32_t> U32();
  std::optional<std::uint64_t> U64();
  std::optional<std::string_view> String();
  std::optional<FileAttributes> Attrs();
  std::string_view Rest() const { return data_; }
  bool Empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// A STATUS body (after the id) as code and message; a body too short for a code fails.
struct StatusReply {
  std::uint32_t code = 0;
  std::string message;
};
Result<StatusReply> ParseStatus(std::string_view body);

// The entries of a NAME body (after the id).
Result<std::vector<DirEntry>> ParseNames(std::string_view body);

inline constexpr std::string_view kBadMessageText = "bad message";

}  // namespace qmx::sftp
