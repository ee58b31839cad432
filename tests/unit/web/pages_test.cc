/*
 * Renders pages through a context whose runtime holds the default config set to en-US and whose
 * templates are parsed from the embedded files; the fixture counts how often stop_server is
 * called. The tests cover both forms of httpError, the logoff page, the order and escaping of
 * messages, and the reply when no templates are loaded.
 */
#include "web/pages.h"

#include <gtest/gtest.h>

#include "core/config.h"

namespace qmx::web {
namespace {

struct PagesFixture {
  Runtime runtime;
  WebContext context;
  int stops = 0;

  PagesFixture() {
    runtime.config = DefaultConfig();
    runtime.config->SetLanguage("en-US");
    context.runtime = &runtime;
    // The parsed set is stored as is, so each test starts with templates loaded; the last test
    // resets them to check the failure path.
    context.templates = *TemplateSet::Parse(TemplateFiles());
    context.stop_server = [this] { ++stops; };
  }
};

TEST(Pages, ErrorReplyListsTheErrorsCountedFromZero) {
  PagesFixture f;
  Messages messages;
  messages.Errors = {"first <one>", "second"};
  Response response;
  // With a status, the errors are numbered from 0 as "N. text. " in plain text, with no
  // Content-Type and no HTML escaping.
  httpError(f.context, response, 500, &messages);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "0. first <one>. 1. second. ");
  EXPECT_EQ(response.Header("Content-Type"), "");

  Response empty;
  // A null message list gives the status with an empty body.
  httpError(f.context, empty, 405, nullptr);
  EXPECT_EQ(empty.status, 405);
  EXPECT_EQ(empty.body, "");
}

TEST(Pages, ErrorReplyWithoutAStatusIsTheErrorPage) {
  PagesFixture f;
  Messages messages;
  messages.Errors = {"it <broke>"};
  Response response;
  // Status 0 renders the Error page instead, answered with 200, and shows the same numbered list
  // HTML-escaped.
  httpError(f.context, response, 0, &messages);
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("<title>Error</title>"), std::string::npos);
  EXPECT_NE(response.body.find("Sorry..."), std::string::npos);
  EXPECT_NE(response.body.find("0. it &lt;broke&gt;. "), std::string::npos);
}

TEST(Pages, LogoffShowsNoMailboxesAndStopsTheServer) {
  PagesFixture f;
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->Name = "Configured";
  ASSERT_TRUE(f.runtime.config->AddMailbox(mailbox));
  Response response;
  handlerLogoff(f.context, *Request::Make("GET", "/logoff", {}, ""), response);
  EXPECT_EQ(response.status, 200);
  // The checked title is the Portuguese one even though en-US is set, and the configured mailbox
  // must not appear in the list.
  EXPECT_NE(response.body.find("<title>Caixas Postais</title>"), std::string::npos);
  EXPECT_EQ(response.body.find("Configured"), std::string::npos);
  EXPECT_EQ(f.stops, 1);
}

TEST(Pages, MessagesAreShownEscapedInTheirOrder) {
  PagesFixture f;
  Messages messages;
  messages.Errors = {"bad <i>"};
  messages.Success = {"saved"};
  messages.Alerts = {"careful"};
  mustache::data page;
  page.set("Title", "T");
  page.set("Messages", messages.ToData());
  page.set("Records", mustache::data{});
  Response response;
  RenderPage(f.context, response, "Index", page);
  const std::string& html = response.body;
  const size_t error = html.find("<strong>Ops!</strong> bad &lt;i&gt;");
  const size_t success = html.find("<strong>Done!</strong> saved");
  const size_t alert = html.find("<strong>Warning!</strong> careful");
  ASSERT_NE(error, std::string::npos) << html;
  ASSERT_NE(success, std::string::npos);
  ASSERT_NE(alert, std::string::npos);
  // Errors come before successes, and successes come before alerts.
  EXPECT_LT(error, success);
  EXPECT_LT(success, alert);
}

TEST(Pages, WithoutTemplatesPagesAnswerAServerError) {
  PagesFixture f;
  f.context.templates.reset();
  Response response;
  handlerHelp(f.context, *Request::Make("GET", "/help", {}, ""), response);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "the page templates could not be read\n");
}

}  // namespace
}  // namespace qmx::web
