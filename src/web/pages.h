// The pages of the web manager: what every page shares (page data, message lists, rendering,
// the error reply) and the page handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime.h"
#include "web/http_message.h"
#include "web/routing.h"
#include "web/templates.h"

namespace qmx::web {

// What page handlers reach besides the request.
struct WebContext {
  Runtime* runtime = nullptr;
  std::shared_ptr<const TemplateSet> templates;  // null when the templates did not parse
  // Closes the listener; returns at once.
  std::function<void()> stop_server;
  // The version a self-update installed during this run, "" until then.
  std::function<std::string()> updated_version;

  FunctionContext Functions() const;
  // The catalogue text of `key` in the configured language.
  std::string Text(std::string_view key) const;
};

// The messages of one request, shown by the message area.
struct Messages {
  std::vector<std::string> Errors;
  std::vector<std::string> Success;
  std::vector<std::string> Alerts;

  mustache::data ToData() const;
};

// Renders a page with status 200. A failure is written to the console; what was rendered
// before it is still sent.
void RenderPage(const WebContext& context, Response& response, std::string_view template_name,
                mustache::data page);

// The error reply. With a status other than 0: that status and, for each error message, "%d. %s. "
// counted from 0, without a content type. With 0: the "Error" page.
void httpError(const WebContext& context, Response& response, int status, const Messages* messages);

// Page handlers.
void handlerHelp(const WebContext& context, const Request& request, Response& response);
void handlerAbout(const WebContext& context, const Request& request, Response& response);
void handlerLogoff(const WebContext& context, const Request& request, Response& response);

// The route table of the web manager. Pages that this build does not serve yet answer 404.
RouteTable BuildRoutes(const WebContext& context);

}  // namespace qmx::web
