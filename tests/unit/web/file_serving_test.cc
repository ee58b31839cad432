/*
 * Exercises the static file server: ServeContent for one in-memory 20-byte file, reached through
 * the serve helper with chosen methods and headers, plus ServeStaticPath, ServeFavicon and the
 * embedded file list. The tables fix the status, Content-Range and body for single ranges, the
 * layout of a multipart reply, and how If-None-Match, If-Match and If-Range change the status.
 * EntityTag of the data is the validator that both the server and the tests compute, so the
 * conditional cases can match it or miss it on purpose.
 */
#include "web/file_serving.h"

#include <gtest/gtest.h>

#include "web/embedded_files.h"

namespace qmx::web {
namespace {

constexpr std::string_view kData = "0123456789abcdefghij";  // 20 bytes
constexpr std::string_view kName = "root/css/file.css";

// Adds the Host header that every request carries and serves kData under kName, whose .css ending
// selects the content type. The result of Request::Make is dereferenced as is, so the target must
// parse.
Response serve(std::string method, HeaderList headers) {
  headers.emplace_back("Host", "localhost");
  auto request = Request::Make(std::move(method), "/css/file.css", std::move(headers), "");
  Response response;
  ServeContent(*request, response, kName, kData, EntityTag(kData));
  return response;
}

TEST(FileServing, WholeFileWithTypeAndValidators) {
  auto response = serve("GET", {});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Body(), kData);
  EXPECT_EQ(response.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(response.Header("ETag"), EntityTag(kData));
  // Changing a single letter changes the tag, so the tag follows the content and not only its
  // length.
  EXPECT_NE(EntityTag(kData), EntityTag("0123456789abcdefghiJ"));
}

TEST(FileServing, ContentTypesByName) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"a.min.js", "text/javascript; charset=utf-8"},
      {"a.js.map", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"favicon.png", "image/png"},
      {"A.PNG", "image/png"},
      {"noextension", ""},
  };
  // The type comes from the last extension only, compared without case, so "a.min.js" is
  // JavaScript and "A.PNG" is PNG; a name with no extension gets an empty type.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeForName(c.name), c.type) << c.name;
}

TEST(FileServing, SingleRanges) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::string_view body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/20", "01234"},
      {"bytes=5-", 206, "bytes 5-19/20", kData.substr(5)},
      {"bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"bytes=-50", 206, "bytes 0-19/20", kData},
      {"bytes=18-100", 206, "bytes 18-19/20", "ij"},
      {"bytes= 2 - 3 ", 206, "bytes 2-3/20", "23"},
      {"bytes=20-", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */20", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=x-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=", 200, "", kData},
      {"bytes=0-19,0-19", 200, "", kData},  // more than the file: the whole file instead
  };
  for (const auto& c : cases) {
    auto response = serve("GET", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(response.Body(), c.body) << c.range;
  }
}

TEST(FileServing, SeveralRangesMakeAMultipartReply) {
  // Two ranges, 0-1 and the two-byte suffix that resolves to 18-19, produce a multipart body.
  auto response = serve("GET", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(response.status, 206);
  const std::string type = response.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The test does not fix the boundary, so it reads it back from the Content-Type parameter after
  // '='.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part carries its own Content-Range and the file's type, each part ends in CRLF, and the
  // closing delimiter adds a trailing "--".
  EXPECT_EQ(response.Body(), "--" + boundary +
                                 "\r\nContent-Range: bytes 0-1/20\r\n"
                                 "Content-Type: text/css; charset=utf-8\r\n\r\n01\r\n--" +
                                 boundary +
                                 "\r\nContent-Range: bytes 18-19/20\r\n"
                                 "Content-Type: text/css; charset=utf-8\r\n\r\nij\r\n--" +
                                 boundary + "--\r\n");
}

TEST(FileServing, ConditionalRequests) {
  const std::string etag = EntityTag(kData);
  struct Case {
    const char* method;
    HeaderList headers;
    int status;
  } cases[] = {
      {"GET", {{"If-None-Match", etag}}, 304},
      {"HEAD", {{"If-None-Match", "\"other\", W/" + etag}}, 304},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", etag}}, 412},
      {"GET", {{"If-None-Match", "\"other\""}}, 200},
      {"GET", {{"If-Match", etag}}, 200},
      {"GET", {{"If-Match", "\"other\""}}, 412},
      {"GET", {{"If-Match", "W/" + etag}}, 412},  // If-Match compares strongly
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 15 Nov 1994 08:12:31 GMT"}}, 200},
  };
  // If-None-Match compares weakly, so a W/ tag or "*" matches; a match gives 304 for GET and HEAD
  // but 412 for POST. If-Match needs a strong match, so a W/ tag fails with 412. If-Range with the
  // current tag keeps the 206, while another tag or a date sends the whole file with 200.
  for (const auto& c : cases) {
    auto response = serve(c.method, c.headers);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.headers[0].second;
    // A 304 carries no body and no Content-Type, but it repeats the ETag.
    if (c.status == 304) {
      EXPECT_EQ(response.Body(), "");
      EXPECT_EQ(response.Header("Content-Type"), "");
      EXPECT_EQ(response.Header("ETag"), etag);
    }
  }
}

// Works like serve, but leaves it to ServeStaticPath to pick the embedded file from the target's
// path.
Response servePath(std::string target) {
  auto request = Request::Make("GET", std::move(target), {{"Host", "localhost"}}, "");
  Response response;
  ServeStaticPath(*request, response);
  return response;
}

TEST(FileServing, StaticPaths) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/css/", 403},
      {"/js/", 403},
      {"/img/sub/", 403},
      {"/css/style.css", 200},
      {"/img/logo.svg", 200},
      {"/js/jquery.min.js", 200},
      {"/css/nothing.css", 404},
      {"/css/..%5Cjs%5Cjquery.min.js", 404},  // a backslash never climbs out of the folder
      {"/img/sub/logo.svg", 404},
  };
  // A folder listing is refused with 403, img/sub included, even though a file path under img/sub
  // gives 404. %5C decodes to a backslash, which is not taken as a separator, so that name simply
  // does not exist.
  for (const auto& c : cases) EXPECT_EQ(servePath(c.target).status, c.status) << c.target;
  EXPECT_EQ(servePath("/css/").body, "Forbidden\n");
}

TEST(FileServing, FaviconIsThePNGImage) {
  auto request = Request::Make("GET", "/favicon.ico", {{"Host", "localhost"}}, "");
  Response response;
  ServeFavicon(*request, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("Content-Type"), "image/png");
  // The body must begin with the PNG signature.
  EXPECT_TRUE(response.Body().starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(FileServing, LogoPngIsTheFavicon) {
  std::string_view favicon, logo;
  // Scans the embedded list by full name. Both files must be present and hold the same bytes.
  for (const EmbeddedFile& file : StaticFiles()) {
    if (file.name == "root/img/favicon.png") favicon = file.data;
    if (file.name == "root/img/logo.png") logo = file.data;
  }
  EXPECT_FALSE(favicon.empty());
  EXPECT_EQ(favicon, logo);
}

}  // namespace
}  // namespace qmx::web
