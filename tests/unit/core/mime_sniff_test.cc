/*
 * Tests content-type detection over the first 512 bytes of data. A table of named samples runs as
 * a parameterized suite, with each name used as its test name. Further tests probe the edges of
 * the window and the overload that takes unsigned bytes. Together the cases pin down three things:
 * which control bytes make data binary, how HTML and XML are recognized after leading whitespace,
 * and how fixed signatures and the MP4 box check pick a type.
 */
#include "core/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmx {
namespace {

using namespace std::string_literals;

// Text is the fallback for data with no binary bytes, empty data included.
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";

// Big-endian box size, "ftyp", then 4-byte fields (major brand, version, compatible brands).
std::string Mp4Box(unsigned box_size, const std::vector<std::string>& fields) {
  // The char casts keep the low 8 bits of each shift, writing the most significant byte first.
  std::string box{static_cast<char>(box_size >> 24), static_cast<char>(box_size >> 16),
                  static_cast<char>(box_size >> 8), static_cast<char>(box_size)};
  box += "ftyp";
  for (const std::string& field : fields) box += field;
  return box;
}

struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};

class DetectContentTypeTest : public testing::TestWithParam<SniffCase> {};

TEST_P(DetectContentTypeTest, MatchesSignature) {
  // The name is streamed, so a failure shows which table entry broke.
  EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type) << GetParam().name;
}

// Each entry gives a name, the data and the expected type. NUL, bytes below tab and vertical tab
// make data binary, but escape, form feed, DEL and high bytes do not. HTML, XML and the UTF-8 mark
// may follow spaces, tabs, CR, LF or form feed, while PDF must start at byte 0. A tag needs a
// space or '>' after it. An MP4 needs a box size that is a multiple of four and no longer than the
// data, plus an mp4 brand that is not the version field.
const SniffCase kCases[] = {
    {"Empty", "", kText},
    {"PlainText", "Hello, world\r\n", kText},
    {"ControlBytesBelowNine", "abc\x01", kBinary},
    {"VerticalTabIsBinary", "abc\x0B", kBinary},
    {"EscapeIsNotBinary", "\x1B[0m colour", kText},
    {"FormFeedAndDelAreText", "a\fb\x7F", kText},
    {"HighBytesAreText", "acentua\xE7\xE3o", kText},
    {"NulIsBinary", "a\0b"s, kBinary},

    {"HtmlTag", "<html><body>", kHtml},
    {"HtmlTagSpace", "<HTML lang=pt>", kHtml},
    {"HtmlMixedCase", "<HtMl>", kHtml},
    {"HtmlNeedsTerminator", "<html", kText},
    {"HtmlWrongTerminator", "<htmlx>", kText},
    {"HtmlTabIsNoTerminator", "<html\t>", kText},
    {"HtmlAfterWhitespace", " \t\r\n\x0C<html>", kHtml},
    {"VerticalTabIsNoWhitespace", "\x0B<html>", kBinary},
    {"Doctype", "<!DOCTYPE html>", kHtml},
    {"DoctypeLower", "<!doctype HTML>", kHtml},
    {"Comment", "<!-- note -->", kHtml},
    {"CommentNeedsTerminator", "<!--note-->", kText},
    {"H1", "<h1>Title</h1>", kHtml},
    {"ShortTags", "<b>bold</b>", kHtml},
    {"Br", "<br>", kHtml},
    {"P", "<p class=x>", kHtml},
    {"A", "<a href=x>", kHtml},
    {"Div", "<div>", kHtml},
    {"Font", "<font>", kHtml},
    {"Table", "<table>", kHtml},
    {"Style", "<style>", kHtml},
    {"Title", "<title>", kHtml},
    {"Script", "<script>", kHtml},
    {"Iframe", "<iframe>", kHtml},
    {"Head", "<head>", kHtml},
    {"UnknownTag", "<span>", kText},

    {"Xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XmlAfterWhitespace", "\n\n  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", kText},
    {"Pdf", "%PDF-1.7\n", "application/pdf"},
    {"PdfNotAfterWhitespace", " %PDF-1.7\n", kText},
    {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},

    {"Utf16BeMark", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
    {"Utf16LeMark", "\377\376a\0"s, "text/plain; charset=utf-16le"},
    {"Utf16MarkNeedsFourBytes", "\xFE\xFF", kText},
    {"Utf8Mark", "\xEF\xBB\xBFol\xC3\xA1", kText},
    {"Utf8MarkWithBinary", "\xEF\xBB\xBF\x01\x02\x03", kText},

    {"Icon", "\0\0\1\0"s, "image/x-icon"},
    {"Cursor", "\0\0\2\0"s, "image/x-icon"},
    {"Bmp", "BM\x36\x00", "image/bmp"},
    {"Gif87", "GIF87a", "image/gif"},
    {"Gif89", "GIF89a\x01\x00", "image/gif"},
    {"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
    {"Png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

    {"AuBasic", ".snd\0\0\0\x18"s, "audio/basic"},
    {"Aiff", "FORM\0\0\0\020AIFF"s, "audio/aiff"},
    {"Mp3Id3", "ID3\x03\0"s, "audio/mpeg"},
    {"Ogg", "OggS\0\x02"s, "application/ogg"},
    {"OggWrongVersion", "OggS\x01", kBinary},
    {"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"MidiWrongLength", "MThd\0\0\0\x07"s, kBinary},
    {"Avi", "RIFF\020\0\0\0AVI LIST"s, "video/avi"},
    {"Wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
    {"RiffOther", "RIFF\020\0\0\0ABCD"s, kBinary},
    {"Webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},

    {"Mp4MajorBrand", Mp4Box(16, {"mp42", "\0\0\0\0"s}), "video/mp4"},
    {"Mp4CompatibleBrand", Mp4Box(24, {"isom", "\0\0\2\0"s, "iso2", "mp41"}), "video/mp4"},
    {"Mp4VersionIsNoBrand", Mp4Box(16, {"isom", "mp41"}), kBinary},
    {"Mp4BrandPastBox", Mp4Box(16, {"isom", "\0\0\2\0"s, "mp41"}), kBinary},
    {"Mp4BoxLongerThanData", Mp4Box(20, {"mp42", "\0\0\0\0"s}), kBinary},
    {"Mp4BoxSizeNotMultipleOfFour", Mp4Box(18, {"mp42", "\0\0\0\0"s, "xx"}), kBinary},
    {"Mp4TooShort", Mp4Box(8, {"mp4"}), kBinary},
    {"Mp4NotFtyp", "\0\0\0\x10moovmp42\0\0\0\0"s, kBinary},

    {"EmbeddedOpenType", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
    {"TrueType", "\0\1\0\0"s, "font/ttf"},
    {"OpenType", "OTTO\0\x0A"s, "font/otf"},
    {"FontCollection", "ttcf\0\1"s, "font/collection"},
    {"Woff", "wOFF\0\1"s, "font/woff"},
    {"Woff2", "wOF2\0\1"s, "font/woff2"},

    {"Gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
    {"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
    {"Rar4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
    {"Rar5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
    {"Wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
    {"SevenZipIsNotInTheTable", "7z\xBC\xAF\x27\x1C", kBinary},
};

// The lambda returns each case's name as the test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Signatures, DetectContentTypeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SniffCase>& info) {
                           return info.param.name;
                         });

TEST(DetectContentTypeWindow, BinaryByteInsideTheWindowCounts) {
  // 511 + 1 = 512 bytes: the control byte is the window's last byte, so it counts.
  std::string data(511, 'a');
  data += '\x01';
  EXPECT_EQ(DetectContentType(data), kBinary);
}

TEST(DetectContentTypeWindow, BytesAfterTheWindowAreIgnored) {
  // 512 + 1 = 513 bytes: the control byte sits at index 512, just past the window.
  std::string data(512, 'a');
  data += '\x01';
  EXPECT_EQ(DetectContentType(data), kText);
}

TEST(DetectContentTypeWindow, HtmlTagCutByTheWindowDoesNotMatch) {
  // The tag ends exactly at the window's edge, so its terminator is out of reach.
  std::string data = std::string(507, ' ') + "<html>";
  // 507 spaces put '>' at index 512, outside the window.
  EXPECT_EQ(DetectContentType(data), kText);
  // 506 spaces put '>' at index 511, the last byte inside, so the tag matches.
  data = std::string(506, ' ') + "<html>";
  EXPECT_EQ(DetectContentType(data), kHtml);
}

TEST(DetectContentTypeWindow, Mp4BoxBeyondTheWindowDoesNotMatch) {
  // The declared size of 516 is past the 512-byte window, so the box is refused even though 600
  // bytes of data follow.
  std::string box = Mp4Box(516, {"mp42", "\0\0\0\0"s});
  box.resize(600, 'x');
  EXPECT_EQ(DetectContentType(box), kBinary);
}

TEST(DetectContentTypeWindow, AcceptsBytes) {
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The unsigned-byte overload gives the same result; eight signature bytes with nothing after
  // them are enough for PNG.
  EXPECT_EQ(DetectContentType(std::span<const unsigned char>(png)), "image/png");
}

}  // namespace
}  // namespace qmx
