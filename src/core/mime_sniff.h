// Content type of a byte stream from its first bytes: the WHATWG MIME Sniffing signatures (HTML,
// XML, PDF, PostScript, text marks, images, audio and video, fonts, archives, WebAssembly), tried
// in a fixed order over a 512-byte window, then the binary-byte rule for text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qmx {

// Only this many leading bytes take part; anything after them is ignored.
inline constexpr std::size_t kSniffLength = 512;

// Always answers with a valid MIME type; "application/octet-stream" when nothing matches and the
// bytes look binary. An empty input is plain text.
std::string DetectContentType(std::span<const unsigned char> data);
std::string DetectContentType(std::string_view data);

}  // namespace qmx
