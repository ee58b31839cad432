/*
 * Checks the request parser: decoding of queries and paths, merging of form values from the query
 * and the body, and header lookup without regard to case.
 */
#include "web/http_message.h"

#include <gtest/gtest.h>

namespace qmx::web {
namespace {

TEST(HttpMessage, QueryPairsAreDecoded) {
  // A pair with a bad escape such as %zz, or one containing ';', is dropped. Empty segments
  // between '&' are skipped, a key with no '=' gets an empty value, and '+' becomes a space.
  auto values = ParseQuery("a=1&b=x+y%21&&c&d=%zz&e=%C3%A7&f=;g&mailbox=A%26B");
  ValueList want = {{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"e", "ç"}, {"mailbox", "A&B"}};
  EXPECT_EQ(values, want);
}

TEST(HttpMessage, PathsAreDecodedButPlusStays) {
  auto request = Request::Make("GET", "/a%20b+c?x=1", {}, "");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/a b+c");
  EXPECT_EQ(request->raw_query, "x=1");
  // A bad or cut-off escape, or a target that is neither an absolute path nor an absolute URL,
  // makes Make return nothing.
  EXPECT_FALSE(Request::Make("GET", "/a%zz", {}, ""));
  EXPECT_FALSE(Request::Make("GET", "/a%2", {}, ""));
  EXPECT_FALSE(Request::Make("GET", "relative", {}, ""));
  // For an absolute URL only its path is kept.
  auto absolute = Request::Make("GET", "http://localhost:9010/help?x", {}, "");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->path, "/help");
}

TEST(HttpMessage, ABodyValueWinsOverTheQuery) {
  auto request =
      Request::Make("POST", "/config?name=query&only=q",
                    {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                    "name=+body+&other=o");
  ASSERT_TRUE(request);
  // For a POST with the form content type, the body value wins over the query. The charset
  // parameter does not stop the type from matching, and keys found only in the query still show.
  EXPECT_EQ(request->FormValue("name"), " body ");
  EXPECT_EQ(request->TrimmedFormValue("name"), "body");
  EXPECT_EQ(request->FormValue("only"), "q");
  EXPECT_EQ(request->FormValue("other"), "o");
  EXPECT_EQ(request->FormValue("missing"), "");

  // A GET body is no form, and neither is a body of another type.
  auto get = Request::Make("GET", "/?name=q",
                           {{"Content-Type", "application/x-www-form-urlencoded"}}, "name=body");
  EXPECT_EQ(get->FormValue("name"), "q");
  auto json = Request::Make("POST", "/?name=q", {{"Content-Type", "application/json"}}, "name=b");
  EXPECT_EQ(json->FormValue("name"), "q");
}

TEST(HttpMessage, HeadersCompareWithoutCase) {
  auto request = Request::Make("GET", "/", {{"X-One", "1"}, {"x-one", "2"}}, "");
  // When two headers share a name, the first one is returned.
  EXPECT_EQ(request->Header("x-ONE"), "1");
  EXPECT_TRUE(request->HasHeader("X-One"));
  EXPECT_FALSE(request->HasHeader("X-Two"));
}

}  // namespace
}  // namespace qmx::web
