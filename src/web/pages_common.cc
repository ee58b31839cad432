// What every page shares: page data, rendering, the error reply, log-off and the route table.
#include <fmt/printf.h>

#include "core/catalogue.h"
#include "core/logger.h"
#include "web/file_serving.h"
#include "web/pages.h"

namespace qmx::web {

FunctionContext WebContext::Functions() const {
  FunctionContext functions;
  // The language is set only when both the runtime and its config exist; otherwise it keeps
  // FunctionContext's default. updated_version is called anew on every render.
  if (runtime && runtime->config) functions.language = runtime->config->Language();
  if (updated_version) functions.updated_version = updated_version();
  return functions;
}

std::string WebContext::Text(std::string_view key) const {
  // Without a runtime or config, the catalogue is asked in kDefaultLanguage.
  const std::string language =
      runtime && runtime->config ? runtime->config->Language() : std::string(kDefaultLanguage);
  return std::string(LanguageForID(language, key));
}

mustache::data Messages::ToData() const {
  auto list = [](const std::vector<std::string>& texts) {
    mustache::data l{mustache::data::type::list};
    for (const std::string& text : texts) l.push_back(mustache::data(text));
    return l;
  };
  // All three keys are set even when their lists are empty, so templates see empty lists rather
  // than missing keys.
  mustache::data data;
  data.set("Errors", list(Errors));
  data.set("Success", list(Success));
  data.set("Alerts", list(Alerts));
  return data;
}

void RenderPage(const WebContext& context, Response& response, std::string_view template_name,
                mustache::data page) {
  if (!context.templates) {
    constexpr std::string_view kNoTemplates = "the page templates could not be read";
    Log().Printf("Could not run template. Error: %s", kNoTemplates);
    PlainError(response, 500, kNoTemplates);
    return;
  }
  // Status and Content-Type are set before rendering, so a failed render still goes out as a 200
  // HTML page holding whatever text was produced.
  response.status = 200;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  TemplateSet::Rendered rendered =
      context.templates->Render(template_name, std::move(page), context.Functions());
  response.body = std::move(rendered.text);
  if (!rendered.error.empty()) Log().Printf("Could not run template. Error: %s", rendered.error);
}

void httpError(const WebContext& context, Response& response, int status,
               const Messages* messages) {
  std::string text;
  // Errors are numbered from 0: the list ["x", "y"] gives "0. x. 1. y. ".
  if (messages) {
    for (size_t i = 0; i < messages->Errors.size(); ++i)
      text += fmt::sprintf("%d. %s. ", static_cast<int>(i), messages->Errors[i]);
  }
  // This path replaces only the status and the body and leaves any headers already set. In the
  // page path below, StatusText(0) is "", because 0 has no reason phrase.
  if (status != 0) {
    response.status = status;
    response.static_body.reset();
    response.body = std::move(text);
    return;
  }
  mustache::data page;
  page.set("Title", "Error");
  page.set("ErrorTitle", std::string(StatusText(0)));
  page.set("ErrorMessage", text);
  RenderPage(context, response, "Error", std::move(page));
}

void handlerLogoff(const WebContext& context, const Request&, Response& response) {
  mustache::data page;
  page.set("Title", "Caixas Postais");
  page.set("Messages", Messages{}.ToData());
  page.set("Records", mustache::data{});
  RenderPage(context, response, "Index", std::move(page));
  // The Index page is rendered before the listener is closed. stop_server returns at once, so this
  // reply is still built and returned.
  if (context.stop_server) context.stop_server();
}

RouteTable BuildRoutes(const WebContext& context) {
  RouteTable routes;
  const std::vector<std::string> any;
  const std::vector<std::string> get{"GET"};
  const std::vector<std::string> get_post{"GET", "POST"};
  // Each route keeps a reference to context, so the WebContext must outlive the returned table.
  auto page = [&context](void (*handler)(const WebContext&, const Request&, Response&)) {
    return [&context, handler](const Request& request, Response& response) {
      handler(context, request, response);
    };
  };

  for (const char* folder : {"/js/", "/css/", "/img/"})
    routes.Add({folder, ServeStaticPath, any, false, nullptr});
  routes.Add({"/favicon.ico", ServeFavicon, any, false, nullptr});

  // Stopping the manager is the one change that needs no "op".
  routes.Add({"/logoff", page(handlerLogoff), any, true, [](const Request&) { return true; }});
  routes.Add({"/help", page(handlerHelp), get, true, OpChangesState()});
  routes.Add({"/about", page(handlerAbout), get, true, OpChangesState()});

  // Pages that this build does not serve yet; their routes answer 404 until they do.
  for (const char* path : {"/", "/index", "/firstexecution", "/mailboxconfig", "/keys",
                           "/mailboxconfigsendfolder", "/mailboxconfigreceivefolder", "/config"})
    routes.Add({path, nullptr, get_post, true, OpChangesState()});
  for (const char* path : {"/transfers", "/logs", "/send"})
    routes.Add({path, nullptr, get, true, OpChangesState()});
  return routes;
}

}  // namespace qmx::web
