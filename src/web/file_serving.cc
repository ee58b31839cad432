/*
 * Serves the built-in static files over HTTP. ServeStaticPath and ServeFavicon turn a request into
 * a name in the embedded set. They look that name up in a table, built once, that holds each
 * file's entity tag, and hand the bytes and tag to ServeContent. ServeContent checks If-Match,
 * If-None-Match and If-Range in that order. It then answers 200, 206 (one part or multipart), 304,
 * 412 or 416, pointing static_body at the embedded bytes for every reply but the multipart one.
 */
#include "web/file_serving.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "platform/path_rules.h"
#include "web/embedded_files.h"

namespace qmx::web {

// The extension is everything from the last dot and compares without case, so "a.CSS" gets the CSS
// type. A name without a dot, or with an extension outside the table, gets "", and ServeContent
// then sends no Content-Type.
std::string_view ContentTypeForName(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".html", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot);
  for (const auto& [known, type] : kTypes)
    if (EqualsIgnoreCase(known, ext)) return type;
  return "";
}

std::string EntityTag(std::string_view data) {
  std::uint64_t hash = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // The tag is the 64-bit hash as 16 hex digits, a dash and the byte count in hex, all in quotes:
  // a 10-byte file ends in "-a". Being quoted and without "W/", it is a strong tag, which the
  // If-Range check in ServeContent requires.
  return fmt::format("\"{:016x}-{:x}\"", hash, data.size());
}

namespace {

// One byte range already clipped to the file: start is the offset of the first byte, length the
// count of bytes.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// invalid makes ServeContent answer 416 for the whole header; no_overlap records that some spec
// lay wholly past the end; ranges keeps the specs that did overlap, in header order.
struct RangeResult {
  bool invalid = false;
  bool no_overlap = false;
  std::vector<ByteRange> ranges;
};

// Accepts only plain decimal digits: from_chars would take a leading '-', so signs are refused
// first, and trailing bytes such as "12x" fail the end check. A value too large for int64 also
// fails.
std::optional<std::int64_t> parseCount(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Any malformed spec makes the whole result invalid at once. Worked with size 1000: "-200" gives
// start 800 length 200, "-5000" gives 0 and 1000, "100-199" gives 100 and 100, "900-2000" clips
// the end to 999 and gives 900 and 100, "1000-" only sets no_overlap. Empty specs, as in
// "bytes=0-1,,5-6", are skipped.
RangeResult parseRange(std::string_view header, std::int64_t size) {
  RangeResult result;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) {
    result.invalid = true;
    return result;
  }
  header.remove_prefix(kUnit.size());
  while (true) {
    const size_t comma = header.find(',');
    std::string_view spec = TrimSpace(header.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) {
        result.invalid = true;
        return result;
      }
      const std::string_view first = TrimSpace(spec.substr(0, dash));
      const std::string_view last = TrimSpace(spec.substr(dash + 1));
      ByteRange range;
      if (first.empty()) {  // the last n bytes
        auto n = parseCount(last);
        if (!n) {
          result.invalid = true;
          return result;
        }
        // A suffix of zero bytes selects nothing, so it counts as not overlapping rather than as
        // malformed.
        if (*n == 0) {
          result.no_overlap = true;
        } else {
          range.start = size - std::min(*n, size);
          range.length = size - range.start;
          result.ranges.push_back(range);
        }
      } else {
        auto start = parseCount(first);
        if (!start) {
          result.invalid = true;
          return result;
        }
        if (*start >= size) {
          result.no_overlap = true;
        } else {
          range.start = *start;
          if (last.empty()) {
            range.length = size - range.start;
          } else {
            auto end = parseCount(last);
            // An end before the start is malformed; an end past the file is merely clipped below.
            if (!end || *end < *start) {
              result.invalid = true;
              return result;
            }
            range.length = std::min(*end, size - 1) - range.start + 1;
          }
          result.ranges.push_back(range);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return result;
}

// Entity-tag lists as If-Match and If-None-Match carry them.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Weak comparison drops a "W/" prefix from both sides, so W/"x" matches "x". Strong comparison,
  // used for If-Match, accepts only entries without "W/" that equal the tag byte for byte. "*"
  // matches whatever tag the file has.
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = TrimSpace(list.substr(0, comma));
    if (tag == "*") return true;
    if (weak) {
      if (opaque(tag) == opaque(etag)) return true;
    } else if (!tag.starts_with("W/") && tag == etag) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Three 64-bit draws give 48 hex digits, cut to 30. The generator is seeded once per thread, so
  // threads share no generator state.
  return fmt::format("{:016x}{:016x}{:016x}", rng(), rng(), rng()).substr(0, 30);
}

}  // namespace

void ServeContent(const Request& request, Response& response, std::string_view name,
                  std::string_view data, std::string_view etag) {
  const auto size = static_cast<std::int64_t>(data.size());
  const std::string_view type = ContentTypeForName(name);
  response.SetHeader("Accept-Ranges", "bytes");
  if (!etag.empty()) response.SetHeader("ETag", std::string(etag));

  // If-Match goes first: a list that does not name this tag answers 412 before If-None-Match or
  // any range is looked at. Content-Type is set only further down, so 304 and 412 replies carry
  // none.
  if (request.HasHeader("If-Match") && !etagListMatches(request.Header("If-Match"), etag, false)) {
    response.status = 412;
    return;
  }
  if (request.HasHeader("If-None-Match") &&
      etagListMatches(request.Header("If-None-Match"), etag, true)) {
    // A match means the client's copy is current: 304 for GET and HEAD, 412 for any other method.
    response.status = (request.method == "GET" || request.method == "HEAD") ? 304 : 412;
    return;
  }

  std::string range_header = request.Header("Range");
  if (!range_header.empty() && request.HasHeader("If-Range")) {
    // A range is served only of the very representation the client already holds.
    const std::string_view validator = TrimSpace(request.Header("If-Range"));
    // Only a quoted, strong tag equal to ours keeps the range. A date or a weak tag drops it, and
    // the whole file is sent with 200.
    if (!(validator.starts_with('"') && validator == etag)) range_header.clear();
  }

  if (!type.empty()) response.SetHeader("Content-Type", std::string(type));
  if (range_header.empty()) {
    response.status = 200;
    response.static_body = data;
    return;
  }

  RangeResult parsed = parseRange(range_header, size);
  if (parsed.invalid || (parsed.no_overlap && parsed.ranges.empty())) {
    if (!parsed.invalid) response.SetHeader("Content-Range", fmt::format("bytes */{}", size));
    PlainError(response, 416,
               parsed.invalid ? "invalid range" : "invalid range: failed to overlap");
    return;
  }
  std::int64_t total = 0;
  for (const ByteRange& r : parsed.ranges) total += r.length;
  // Ranges that add up to more than the file are a waste; the whole file is cheaper.
  if (parsed.ranges.empty() || total > size) {
    response.status = 200;
    response.static_body = data;
    return;
  }
  response.status = 206;
  if (parsed.ranges.size() == 1) {
    const ByteRange& r = parsed.ranges.front();
    response.SetHeader("Content-Range",
                       fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    // The body is a view into the embedded bytes. With size 1000 and range 100 plus 100, the
    // header reads "bytes 100-199/1000".
    response.static_body = data.substr(r.start, r.length);
    return;
  }
  const std::string boundary = randomBoundary();
  std::string body;
  for (size_t i = 0; i < parsed.ranges.size(); ++i) {
    const ByteRange& r = parsed.ranges[i];
    // Each part opens with the boundary line, with a CRLF before it on all but the first part.
    // Then come the part's own Content-Range and Content-Type and a blank line. A closing
    // delimiter with two trailing dashes ends the body.
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += fmt::format("Content-Range: bytes {}-{}/{}\r\n", r.start, r.start + r.length - 1, size);
    if (!type.empty()) body += fmt::format("Content-Type: {}\r\n", type);
    body += "\r\n";
    body.append(data.substr(r.start, r.length));
  }
  body += "\r\n--" + boundary + "--\r\n";
  response.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  // The multipart body is built in memory, so static_body must be cleared; Body() prefers it and
  // would otherwise return the earlier view.
  response.static_body.reset();
  response.body = std::move(body);
}

namespace {

struct StaticEntry {
  std::string_view data;
  std::string etag;
};

const std::map<std::string_view, StaticEntry>& staticSet() {
  // Built once on first use as a function-local static, so each file is hashed a single time. The
  // keys are views of the names StaticFiles returns.
  static const std::map<std::string_view, StaticEntry> set = [] {
    std::map<std::string_view, StaticEntry> m;
    for (const EmbeddedFile& file : StaticFiles())
      m.emplace(file.name, StaticEntry{file.data, EntityTag(file.data)});
    return m;
  }();
  return set;
}

void serveStaticName(const Request& request, Response& response, const std::string& name) {
  const auto& set = staticSet();
  auto it = set.find(name);
  if (it == set.end()) {
    PlainError(response, 404, "404 page not found");
    return;
  }
  ServeContent(request, response, name, it->second.data, it->second.etag);
}

}  // namespace

// Splits the path at its last slash or backslash: "/css/style.css" gives folder "/css" and file
// "style.css". The joined "root//css/style.css" passes through CleanSlash before the lookup. A
// path ending in a separator, such as "/css/", has no file part and gets 403.
void ServeStaticPath(const Request& request, Response& response) {
  const std::string_view path = request.path;
  const size_t last = path.find_last_of("/\\");
  const std::string_view folder = last == std::string_view::npos ? "" : path.substr(0, last);
  const std::string_view file = last == std::string_view::npos ? path : path.substr(last + 1);
  if (file.empty()) {
    PlainError(response, 403, "Forbidden");
    return;
  }
  std::string joined = "root/";
  joined.append(folder);
  joined.append("/");
  joined.append(file);
  serveStaticName(request, response, path_rules::CleanSlash(joined));
}

void ServeFavicon(const Request& request, Response& response) {
  serveStaticName(request, response, "root/img/favicon.png");
}

}  // namespace qmx::web
