#include "core/mime_sniff.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace qmx {
namespace {

using Bytes = std::span<const unsigned char>;

// Whitespace bytes (0xWS) of the standard's terminology.
bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Tag-terminating bytes (0xTT): what may follow an HTML tag name for the tag to count.
bool isTagTerminating(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind : std::uint8_t {
  kHtml,    // case-insensitive tag after leading whitespace, then a tag-terminating byte
  kMasked,  // pattern under a mask, optionally after leading whitespace
  kExact,   // plain prefix
  kMp4,     // the ftyp box rule
  kText,    // no binary bytes after leading whitespace
};

struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // kMasked only; same length as the pattern
  bool skip_whitespace;   // kMasked only
  std::string_view type;
};

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

constexpr Signature Html(std::string_view tag) { return {Kind::kHtml, tag, {}, true, kHtmlType}; }
constexpr Signature Exact(std::string_view pattern, std::string_view type) {
  return {Kind::kExact, pattern, {}, false, type};
}
constexpr Signature Masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skip_whitespace = false) {
  return {Kind::kMasked, pattern, mask, skip_whitespace, type};
}

using namespace std::string_view_literals;

// Order matters: the first match wins, and the text rule must stay last.
constexpr auto kSignatures = std::to_array<Signature>({
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // Byte-order marks; the masks need two more bytes than the UTF-16 marks themselves.
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kTextType),

    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    Exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    // Audio and video, in the order the standard prescribes.
    Masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    Masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"),
    Masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    Masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    Masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    Masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),

    // Fonts. Embedded OpenType: 34 ignored bytes, then "LP".
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    // Archives. RAR uses the signatures its makers publish (1.5 to 4.x, then 5), not the
    // standard's, which are known to be wrong.
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    Exact("\0asm"sv, "application/wasm"),

    {Kind::kText, {}, {}, false, kTextType},
});

// Escapes run on through the digits after them, so a slip in the table above would silently change
// a pattern's length; this catches it at compile time.
static_assert(std::all_of(kSignatures.begin(), kSignatures.end(), [](const Signature& sig) {
  return sig.kind != Kind::kMasked || sig.pattern.size() == sig.mask.size();
}));

bool matchHtml(Bytes data, std::string_view tag) {
  // The tag needs one more byte after it, the terminator.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto expected = static_cast<unsigned char>(tag[i]);
    unsigned char actual = data[i];
    // Only letters fold; the other bytes of a tag ("<!--", "<H1") compare as they are.
    if (expected >= 'A' && expected <= 'Z') actual &= 0xDF;
    if (actual != expected) return false;
  }
  return isTagTerminating(data[tag.size()]);
}

bool matchMasked(Bytes data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((data[i] & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool matchExact(Bytes data, std::string_view pattern) {
  return data.size() >= pattern.size() &&
         std::equal(pattern.begin(), pattern.end(), data.begin(),
                    [](char p, unsigned char d) { return static_cast<unsigned char>(p) == d; });
}

bool matchMp4(Bytes data) {
  if (data.size() < 12) return false;
  std::uint64_t box_size = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                           (std::uint64_t{data[2]} << 8) | std::uint64_t{data[3]};
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (!matchExact(data.subspan(4), "ftyp")) return false;
  // Brands follow in 4-byte steps; bytes 12 to 15 hold the major brand's version, not a brand.
  for (std::uint64_t start = 8; start < box_size; start += 4) {
    if (start == 12) continue;
    if (matchExact(data.subspan(start), "mp4")) return true;
  }
  return false;
}

bool looksLikeText(Bytes data) {
  return std::none_of(data.begin(), data.end(), [](unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
}

}  // namespace

std::string DetectContentType(std::span<const unsigned char> data) {
  if (data.size() > kSniffLength) data = data.first(kSniffLength);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && isWhitespace(data[first_non_ws])) ++first_non_ws;
  const Bytes trimmed = data.subspan(first_non_ws);

  for (const Signature& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
      case Kind::kHtml:
        matched = matchHtml(trimmed, sig.pattern);
        break;
      case Kind::kMasked:
        matched = matchMasked(sig.skip_whitespace ? trimmed : data, sig.pattern, sig.mask);
        break;
      case Kind::kExact:
        matched = matchExact(data, sig.pattern);
        break;
      case Kind::kMp4:
        matched = matchMp4(data);
        break;
      case Kind::kText:
        matched = looksLikeText(trimmed);
        break;
    }
    if (matched) return std::string(sig.type);
  }
  return "application/octet-stream";
}

std::string DetectContentType(std::string_view data) {
  return DetectContentType(Bytes(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace qmx
