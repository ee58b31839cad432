/*
 * Implements the request and reply that the pages use in place of the HTTP library. Make turns the
 * raw target, headers and body into a decoded path and ordered query and form pairs, using
 * PercentDecode and ParseQuery. Header lookups compare names without case and scan the lists in
 * order. The reply helpers set status, headers and body for plain-text errors and redirects.
 */
#include "web/http_message.h"

#include <cctype>

#include "web/template_functions.h"

namespace qmx::web {

// Compares ASCII letters without case. Each byte goes through unsigned char so that bytes above
// 127 never reach tolower as negative values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_blank) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: "%4" or "%4g" makes the whole text fail. "%41"
      // becomes 'A', and "%00" puts a NUL byte into the result.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ValueList ParseQuery(std::string_view query) {
  ValueList values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A semicolon no longer separates pairs, and a pair holding one is refused.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without '=' is a key with an empty value: "flag" yields ("flag", ""). Only a pair
    // with a bad escape is dropped, so "a=%zz&b=1" still yields ("b", "1"). Duplicate keys are all
    // kept, in order.
    const size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

namespace {
// A shared empty string, so that Header can return a reference that stays valid when the header is
// absent.
const std::string kNoValue;
}  // namespace

const std::string& Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return kNoValue;
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (EqualsIgnoreCase(header.first, name)) return true;
  return false;
}

// Keys compare exactly, with case. The first match wins, and form pairs are searched before query
// pairs.
std::string Request::FormValue(std::string_view name) const {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return "";
}

std::string Request::TrimmedFormValue(std::string_view name) const {
  return std::string(TrimSpace(FormValue(name)));
}

std::optional<Request> Request::Make(std::string method, std::string target, HeaderList headers,
                                     std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);

  std::string_view t = r.target;
  // The absolute form ("http://host/path") names the same resource as its path.
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    const size_t slash = t.find('/');
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // Any target that does not start with '/' is refused, for instance "*" or an empty target.
  if (t.empty() || t.front() != '/') return std::nullopt;
  const size_t question = t.find('?');
  auto path = PercentDecode(t.substr(0, question), false);
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  // raw_query keeps the undecoded text after the first '?'. Without a '?' it stays empty, and so
  // does query.
  if (question != std::string_view::npos) r.raw_query = std::string(t.substr(question + 1));
  r.query = ParseQuery(r.raw_query);

  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view type = TrimSpace(r.Header("Content-Type"));
    // Parameters are cut off, so "application/x-www-form-urlencoded; charset=utf-8" still counts.
    // Other content types leave form empty.
    type = TrimSpace(type.substr(0, type.find(';')));
    if (EqualsIgnoreCase(type, "application/x-www-form-urlencoded")) r.form = ParseQuery(r.body);
  }
  return r;
}

// Replaces the value of the first header with that name in any case, keeping its spelling and
// position; otherwise it appends one. RemoveHeader, by contrast, drops every match.
void Response::SetHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (EqualsIgnoreCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string& Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoreCase(key, name)) return value;
  return kNoValue;
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

void PlainError(Response& response, int status, std::string_view text) {
  response.status = status;
  // Clearing static_body is needed because Body() prefers it to body.
  response.static_body.reset();
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = std::string(text) + "\n";
}

void Redirect(Response& response, int status, std::string location) {
  response.status = status;
  response.static_body.reset();
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  // The location goes through Escape for the HTML link, while the Location header gets it
  // unchanged. The link text is the reason phrase, such as "See Other" for 303.
  response.body =
      "<a href=\"" + Escape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  response.SetHeader("Location", std::move(location));
}

}  // namespace qmx::web
