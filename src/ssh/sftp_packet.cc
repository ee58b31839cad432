/*
 * Encodes and decodes SFTP packets in big-endian byte order. PacketWriter builds one packet in a
 * single string, starting with a 4-byte length placeholder, a type byte and an optional 4-byte
 * request id, and Finish fills in the length last. PacketReader consumes a string_view from the
 * front; each getter returns nullopt once too few bytes remain, so callers chain getters and stop
 * at the first failure. ParseStatus and ParseNames turn reply bodies into a StatusReply or a list
 * of DirEntry, and StatusText supplies a fallback text for a status code.
 */
#include "ssh/sftp_packet.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>

namespace qmx::sftp {

namespace {

// File-type bits of the permissions field, compared after masking; with no permissions present,
// IsDir and IsRegular both give false.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeRegular = 0100000;

// Most significant byte first: 0x01020304 is written as the bytes 01 02 03 04.
void putU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::uint32_t getU32(const char* p) {
  // Reading through unsigned char keeps bytes above 0x7F from sign-extending into the upper bits.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

bool FileAttributes::IsDir() const {
  return permissions && (*permissions & kTypeMask) == kTypeDir;
}

bool FileAttributes::IsRegular() const {
  return permissions && (*permissions & kTypeMask) == kTypeRegular;
}

std::string StatusText(std::uint32_t code, std::string_view message) {
  // A non-empty message from the server wins over the built-in text for the code.
  if (!message.empty()) return std::string(message);
  switch (code) {
    case kOk:
      return "Success";
    case kEof:
      return "End of file";
    case kNoSuchFile:
      return "No such file";
    case kPermissionDenied:
      return "Permission denied";
    case kFailure:
      return "Failure";
    case kBadMessage:
      return "Bad message";
    case kNoConnection:
      return "No connection";
    case kConnectionLost:
      return "Connection lost";
    case kOpUnsupported:
      return "Operation unsupported";
    default:
      return fmt::sprintf("Unknown status %d", code);
  }
}

// Layout: bytes 0-3 hold the length written by Finish, byte 4 the type, and bytes 5-8 the request
// id when with_id is set, which is where SetRequestId writes.
PacketWriter::PacketWriter(std::uint8_t type, bool with_id) {
  data_.reserve(64);
  data_.append(4, '\0');
  data_.push_back(static_cast<char>(type));
  if (with_id) data_.append(4, '\0');
}

PacketWriter& PacketWriter::U8(std::uint8_t v) {
  data_.push_back(static_cast<char>(v));
  return *this;
}

PacketWriter& PacketWriter::U32(std::uint32_t v) {
  char b[4];
  putU32(b, v);
  data_.append(b, 4);
  return *this;
}

PacketWriter& PacketWriter::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  return U32(static_cast<std::uint32_t>(v));
}

PacketWriter& PacketWriter::String(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  data_.append(s);
  return *this;
}

// A field is sent only when present, and uid/gid and atime/mtime travel in pairs, so setting one
// member of a pair without the other sends neither.
PacketWriter& PacketWriter::Attrs(const FileAttributes& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  U32(flags);
  if (flags & kAttrSize) U64(*a.size);
  if (flags & kAttrUidGid) U32(*a.uid).U32(*a.gid);
  if (flags & kAttrPermissions) U32(*a.permissions);
  if (flags & kAttrAcModTime) U32(*a.atime).U32(*a.mtime);
  return *this;
}

// The returned pointer stays valid only until the next append or resize, because growing data_ may
// reallocate it.
char* PacketWriter::Reserve(std::size_t n) {
  size_t at = data_.size();
  data_.resize(at + n);
  return data_.data() + at;
}

// n must not exceed the current size.
void PacketWriter::Shrink(std::size_t n) { data_.resize(data_.size() - n); }

void PacketWriter::PatchU32(std::size_t at, std::uint32_t v) { putU32(data_.data() + at, v); }

// Example: 4 length bytes, a type byte, a 4-byte id and one U32 make 13 bytes, so the length field
// holds 9. Afterwards data_ has been moved from.
std::string PacketWriter::Finish() {
  putU32(data_.data(), static_cast<std::uint32_t>(data_.size() - 4));
  return std::move(data_);
}

// The packet must have been built with an id, so that it holds at least 9 bytes.
void SetRequestId(std::string& packet, std::uint32_t id) { putU32(packet.data() + 5, id); }

std::optional<std::uint8_t> PacketReader::U8() {
  if (data_.empty()) return std::nullopt;
  auto v = static_cast<std::uint8_t>(data_[0]);
  data_.remove_prefix(1);
  return v;
}

std::optional<std::uint32_t> PacketReader::U32() {
  if (data_.size() < 4) return std::nullopt;
  auto v = getU32(data_.data());
  data_.remove_prefix(4);
  return v;
}

std::optional<std::uint64_t> PacketReader::U64() {
  auto hi = U32();
  if (!hi) return std::nullopt;
  auto lo = U32();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

// The returned view points into the reader's buffer, which must outlive it.
std::optional<std::string_view> PacketReader::String() {
  auto n = U32();
  if (!n || data_.size() < *n) return std::nullopt;
  auto s = data_.substr(0, *n);
  data_.remove_prefix(*n);
  return s;
}

std::optional<FileAttributes> PacketReader::Attrs() {
  auto flags = U32();
  if (!flags) return std::nullopt;
  FileAttributes a;
  if (*flags & kAttrSize) {
    if (!(a.size = U64())) return std::nullopt;
  }
  if (*flags & kAttrUidGid) {
    if (!(a.uid = U32()) || !(a.gid = U32())) return std::nullopt;
  }
  if (*flags & kAttrPermissions) {
    if (!(a.permissions = U32())) return std::nullopt;
  }
  if (*flags & kAttrAcModTime) {
    if (!(a.atime = U32()) || !(a.mtime = U32())) return std::nullopt;
  }
  // Extended name/value pairs are read and discarded only so that the reader ends just past the
  // attributes.
  if (*flags & kAttrExtended) {
    auto count = U32();
    if (!count) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!String() || !String()) return std::nullopt;
    }
  }
  return a;
}

Result<StatusReply> ParseStatus(std::string_view body) {
  PacketReader r(body);
  auto code = r.U32();
  if (!code) return Fail(std::string(kBadMessageText) + ": short status reply");
  StatusReply out;
  out.code = *code;
  // Version 3 servers send a message and a language tag; some older ones send neither.
  if (auto message = r.String()) out.message = std::string(*message);
  return out;
}

Result<std::vector<DirEntry>> ParseNames(std::string_view body) {
  PacketReader r(body);
  auto count = r.U32();
  if (!count) return Fail(std::string(kBadMessageText) + ": short name reply");
  std::vector<DirEntry> entries;
  // Each entry takes at least 12 bytes, which bounds what a hostile count can make us reserve.
  entries.reserve(std::min<std::size_t>(*count, body.size() / 12));
  // A missing name or long name skips the later reads through the nullopt chain, and any short
  // entry fails the whole reply.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = r.String();
    auto long_name = name ? r.String() : std::nullopt;
    auto attrs = long_name ? r.Attrs() : std::nullopt;
    if (!attrs) return Fail(std::string(kBadMessageText) + ": short name reply");
    entries.push_back(DirEntry{std::string(*name), std::string(*long_name), *attrs});
  }
  return entries;
}

}  // namespace qmx::sftp
