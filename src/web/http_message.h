// A request and its reply as the page handlers see them, free of the HTTP library, so that the
// pages compile without it and tests can call them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmx::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using ValueList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the path, percent-decoded
  std::string raw_query;
  HeaderList headers;
  std::string body;

  ValueList query;  // decoded pairs of the query, in order
  ValueList form;   // decoded pairs of a url-encoded POST, PUT or PATCH body, in order

  // The first value of a header (names compare without case); "" when absent.
  const std::string& Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The value of a form field, untrimmed: the body's value wins over the query's.
  std::string FormValue(std::string_view name) const;
  // The same, with surrounding white space removed.
  std::string TrimmedFormValue(std::string_view name) const;

  // Fills path, raw_query, query and form from target, headers and body. nullopt when the
  // target or its escapes are malformed.
  static std::optional<Request> Make(std::string method, std::string target, HeaderList headers,
                                     std::string body);
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the reply's body: bytes that outlive the reply (built-in files).
  std::optional<std::string_view> static_body;

  void SetHeader(std::string_view name, std::string value);
  const std::string& Header(std::string_view name) const;
  void RemoveHeader(std::string_view name);
  std::string_view Body() const { return static_body ? *static_body : std::string_view(body); }
};

// "a=1&b=x+y" as decoded pairs, "+" as a blank; pairs with bad escapes are left out.
ValueList ParseQuery(std::string_view query);
// Percent-decoding; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_blank);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view text);

// The standard reason phrase of a status, "" for one without.
std::string_view StatusText(int status);

// A plain-text error reply, as the standard library's servers word it ("Forbidden\n").
void PlainError(Response& response, int status, std::string_view text);
// A redirect to `location` with the given status.
void Redirect(Response& response, int status, std::string location);

}  // namespace qmx::web
