/*
 * Checks the SFTP packet helpers by building packets with PacketWriter, cutting the header off
 * with bodyOf, and reading them back with PacketReader or the Parse functions. The round trips
 * cover file attributes with and without each field, skipped extended attribute pairs, and where
 * the length and request id sit in a finished packet. The truncation cases require every short
 * input to give an empty optional or an error, never a read past the end. StatusText is checked
 * for the wording it falls back to when the server sends no message.
 */
#include "ssh/sftp_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace qmx::sftp {
namespace {

// The body of a packet after its length, type and id, as the parse functions take it.
std::string bodyOf(const std::string& packet) { return packet.substr(9); }

TEST(SftpPacketTest, AttributesSurviveTheWireInEveryCombination) {
  FileAttributes none;
  FileAttributes all;
  // 0x1'0000'0001 is 4294967297, one above the 32-bit range, so a writer or reader that kept only
  // 32 bits would fail the round trip.
  all.size = 0x1'0000'0001ULL;  // needs the high word
  all.uid = 1001;
  all.gid = 1002;
  all.permissions = 0100644;
  all.atime = 1700000000;
  all.mtime = 1700000001;
  FileAttributes dir;
  dir.permissions = 040755;
  // Each set must come back equal and leave the reader empty, so Attrs consumes exactly the bytes
  // that the writer's Attrs produced, no more and no fewer.
  for (const FileAttributes& attrs : {none, all, dir}) {
    std::string body = bodyOf(PacketWriter(kAttrs).Attrs(attrs).Finish());
    PacketReader r(body);
    auto parsed = r.Attrs();
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, attrs);
    EXPECT_TRUE(r.Empty());
  }
  // The type checks look at the file-type bits of permissions: 040755 is a directory and 0100644 a
  // regular file, while none, with no permissions set, is not a directory.
  EXPECT_TRUE(dir.IsDir());
  EXPECT_FALSE(dir.IsRegular());
  EXPECT_TRUE(all.IsRegular());
  EXPECT_FALSE(none.IsDir());
}

TEST(SftpPacketTest, ExtendedAttributesAreSkipped) {
  // The flags announce size and extended pairs, and U32(2) counts two name/value pairs after the
  // size. Attrs must consume both pairs without storing them, so the next String read lands on
  // "after".
  std::string body = bodyOf(PacketWriter(kAttrs)
                           .U32(kAttrSize | kAttrExtended)
                           .U64(7)
                           .U32(2)
                           .String("a@x")
                           .String("1")
                           .String("b@x")
                           .String("2")
                           .String("after")
                           .Finish());
  PacketReader r(body);
  auto attrs = r.Attrs();
  ASSERT_TRUE(attrs.has_value());
  EXPECT_EQ(attrs->size, 7u);
  EXPECT_EQ(r.String(), "after");
}

TEST(SftpPacketTest, LengthAndIdAreWrittenWhereTheProtocolWantsThem) {
  std::string packet = PacketWriter(kRead).String("h").U64(5).U32(32768).Finish();
  // SetRequestId overwrites the id in a packet that is already finished, so the reader below finds
  // it right after the type byte.
  SetRequestId(packet, 0x01020304);
  PacketReader r(packet);
  // The length field counts every byte after itself, so it equals packet.size() - 4.
  EXPECT_EQ(r.U32(), packet.size() - 4);
  EXPECT_EQ(r.U8(), kRead);
  EXPECT_EQ(r.U32(), 0x01020304u);
  EXPECT_EQ(r.String(), "h");
  EXPECT_EQ(r.U64(), 5u);
  EXPECT_EQ(r.U32(), 32768u);

  // With false no request id is written, so the length is 5: one type byte plus the four bytes of
  // the version.
  std::string init = PacketWriter(kInit, false).U32(3).Finish();
  EXPECT_EQ(init, std::string("\0\0\0\5\1\0\0\0\3", 9));
}

TEST(SftpPacketTest, TruncatedFieldsFailInsteadOfReadingPastTheEnd) {
  FileAttributes sized;
  sized.size = 9;
  std::string full = bodyOf(PacketWriter(kAttrs).Attrs(sized).Finish());
  // Every prefix of the body must fail, the empty one included; cut stops one short of
  // full.size(), so the complete body is never tried here.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    PacketReader r(std::string_view(full).substr(0, cut));
    EXPECT_FALSE(r.Attrs().has_value()) << cut;
  }
  // The length prefix promises 9 bytes but only 3 follow, so String must refuse rather than return
  // a short string or read beyond the input.
  const std::string claims_nine("\0\0\0\x09" "abc", 7);
  PacketReader long_string(claims_nine);
  EXPECT_FALSE(long_string.String().has_value());
}

TEST(SftpPacketTest, StatusTextPrefersTheServersMessage) {
  struct Case {
    std::uint32_t code;
    std::string message;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {kNoSuchFile, "", "No such file"},
           {kPermissionDenied, "", "Permission denied"},
           {kFailure, "", "Failure"},
           {kOpUnsupported, "", "Operation unsupported"},
           {kEof, "", "End of file"},
           {kConnectionLost, "", "Connection lost"},
           {kNoSuchFile, "No such file or directory", "No such file or directory"},
           {42, "", "Unknown status 42"},
       }) {
    // An empty message selects the built-in text for the code. A code with no text of its own
    // gives "Unknown status" followed by the number.
    EXPECT_EQ(StatusText(c.code, c.message), c.want) << c.code;
  }
}

TEST(SftpPacketTest, StatusWithAndWithoutMessage) {
  auto with = ParseStatus(bodyOf(
      PacketWriter(kStatus).U32(kPermissionDenied).String("Permission denied").String("en").Finish()));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->code, kPermissionDenied);
  EXPECT_EQ(with->message, "Permission denied");

  // A status reply may end right after its code; the message then comes back empty instead of the
  // parse failing.
  auto bare = ParseStatus(bodyOf(PacketWriter(kStatus).U32(kFailure).Finish()));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->message, "");

  // Two bytes are too few to hold the 4-byte status code.
  EXPECT_FALSE(ParseStatus("\0\0").has_value());
}

TEST(SftpPacketTest, NamesParseWithAttributesAndRejectShortLists) {
  FileAttributes file;
  file.size = 10;
  file.permissions = 0100600;
  file.atime = 1;
  file.mtime = 2;
  FileAttributes folder;
  folder.permissions = 040700;
  std::string body = bodyOf(PacketWriter(kName)
                                .U32(2)
                                .String("a.txt")
                                .String("-rw------- a.txt")
                                .Attrs(file)
                                .String("sub")
                                .String("drwx------ sub")
                                .Attrs(folder)
                                .Finish());
  auto names = ParseNames(body);
  // names.error().message is printed only when parsing fails, to show why it failed.
  ASSERT_TRUE(names.has_value()) << names.error().message;
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].name, "a.txt");
  EXPECT_EQ((*names)[0].attrs, file);
  EXPECT_EQ((*names)[1].name, "sub");
  EXPECT_TRUE((*names)[1].attrs.IsDir());

  // A count larger than the entries that follow is a broken reply, not a crash.
  std::string lying = bodyOf(PacketWriter(kName).U32(1000000).String("x").Finish());
  auto bad = ParseNames(lying);
  ASSERT_FALSE(bad.has_value());
  // The exact error text is fixed by this test, so changing the message in ParseNames breaks this
  // line.
  EXPECT_EQ(bad.error().message, "bad message: short name reply");
}

}  // namespace
}  // namespace qmx::sftp
