// Serving the built-in static files: content type by name, entity tags and conditional
// requests, byte ranges.
#pragma once

#include <string>
#include <string_view>

#include "web/http_message.h"

namespace qmx::web {

// The content type that a file name's extension gives ("" when unknown).
std::string_view ContentTypeForName(std::string_view name);

// Answers the request with the bytes of `data` as the file `name`: 200, 206 for a satisfiable
// range (multipart/byteranges for several), 304 or 412 after the entity-tag preconditions, 416
// for a range that the file cannot satisfy. The bytes must outlive the response. A HEAD
// request is answered without a body by the server.
void ServeContent(const Request& request, Response& response, std::string_view name,
                  std::string_view data, std::string_view etag);

// The strong entity tag of some bytes.
std::string EntityTag(std::string_view data);

// The file routes ("/css/", "/js/", "/img/"): the request path names a file of the built-in
// set under "root"; a path ending in a separator answers 403, an unknown name 404.
void ServeStaticPath(const Request& request, Response& response);
// "/favicon.ico": the PNG image root/img/favicon.png.
void ServeFavicon(const Request& request, Response& response);

}  // namespace qmx::web
