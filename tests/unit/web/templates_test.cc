/*
 * Tests the template layer, where embedded .mustache files are parsed into a TemplateSet and each
 * file becomes a template named from its file name. Render fills one template by name from page
 * data and a FunctionContext that carries a language and a version. Most tests build a one-page
 * set through a small fixture, then check escaping, catalogue lookups per language, section
 * functions, partials across files, and errors for bad or unknown templates. The last test parses
 * the built-in files and renders four pages in both languages.
 */
#include "web/templates.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/version.h"
#include "web/template_functions.h"

namespace qmx::web {
namespace {

// Renders one template text with string values.
class TemplateFixture {
 public:
  // Parse reads the stored copy in files_ rather than the argument; if parsing fails, set_ stays
  // null.
  explicit TemplateFixture(std::vector<EmbeddedFile> files) : files_(std::move(files)) {
    auto set = TemplateSet::Parse(files_);
    if (set) set_ = *set;
  }
  // Each pair becomes a top-level string in the page data. A render error fails the test, but the
  // text is still returned. The default context is pt-BR with an empty version.
  std::string Render(std::string_view name, std::vector<std::pair<std::string, std::string>> values,
                     FunctionContext context = {"pt-BR", ""}) const {
    mustache::data page;
    for (auto& [key, value] : values) page.set(key, value);
    auto rendered = set_->Render(name, page, context);
    EXPECT_EQ(rendered.error, "");
    return rendered.text;
  }

 private:
  std::vector<EmbeddedFile> files_;
  std::shared_ptr<const TemplateSet> set_;
};

std::string renderOne(std::string_view text,
                      std::vector<std::pair<std::string, std::string>> values = {},
                      FunctionContext context = {"pt-BR", ""}) {
  // The file is named page.mustache, so its template is reached as Page.
  TemplateFixture fixture({{"page.mustache", text}});
  return fixture.Render("Page", std::move(values), std::move(context));
}

TEST(Templates, InsertedValuesAreEscapedAsEscapeDoes) {
  EXPECT_EQ(renderOne("<p>{{Name}}</p>", {{"Name", R"(<b>"Tom" & 'x'</b>)"}}),
            "<p>&lt;b&gt;&#34;Tom&#34; &amp; &#39;x&#39;&lt;/b&gt;</p>");
  // A missing name, and a field of a missing name, both render as empty text rather than as an
  // error.
  EXPECT_EQ(renderOne("<p>{{Missing}}|{{Missing.Field}}</p>"), "<p>|</p>");
}

TEST(Templates, CatalogueTextsInTheRequestsLanguage) {
  const std::string text = "{{#LanguageForID}}Help{{/LanguageForID}}";
  EXPECT_EQ(renderOne(text, {}, {"pt-BR", ""}), "Ajuda");
  EXPECT_EQ(renderOne(text, {}, {"en-US", ""}), "Help");
  EXPECT_EQ(renderOne("{{#LanguageForID}}NoSuchKey{{/LanguageForID}}"), "!NOT_FOUND");
  // An unknown key and an unknown language give the same !NOT_FOUND marker.
  EXPECT_EQ(renderOne(text, {}, {"de-DE", ""}), "!NOT_FOUND");
  // A key may come from the data.
  EXPECT_EQ(renderOne("{{#LanguageForID}}{{Key}}{{/LanguageForID}}", {{"Key", "About"}}), "Sobre");
}

TEST(Templates, FunctionsSeePlainTextAndTheirResultIsEscapedOnce) {
  // Each case wraps V in a function section. The function gets the section's text with V
  // unescaped, and its output is escaped once, so Lower turns A&B<C> into a&b<c>, which renders as
  // a&amp;b&lt;c&gt;. Two-argument functions split on a bar, so Add of 2|1 gives 3. FileSize 1536
  // is 1536/1024 = 1.50KB. Unparseable input gives empty text for FileSize, -1ms for SimpleTime,
  // and the input unchanged for Abs.
  struct Case {
    const char* text;
    const char* value;
    const char* want;
  } cases[] = {
      {"{{#Lower}}{{V}}{{/Lower}}", "A&B<C>", "a&amp;b&lt;c&gt;"},
      {"{{#Escape}}{{V}}{{/Escape}}", "A&B", "A&amp;B"},
      {"<a href=\"/x?m={{#URLQueryEscape}}{{V}}{{/URLQueryEscape}}\">", "a b&c<d\"",
       "<a href=\"/x?m=a+b%26c%3Cd%22\">"},
      {"{{#URLPathEscape}}{{V}}{{/URLPathEscape}}", "a&b c", "a&amp;b%20c"},
      {"{{#Uppder}}{{V}}{{/Uppder}}", "ação", "AÇÃO"},
      {"{{#PathBase}}{{V}}{{/PathBase}}", "/x/<y>", "&lt;y&gt;"},
      {"{{#FileSize}}{{V}}{{/FileSize}}", "1536", "1.50KB"},
      {"{{#FileSize}}{{V}}{{/FileSize}}", "many", ""},
      {"{{#TransferRate}}{{V}}{{/TransferRate}}", "2048", "2.00KB/s"},
      {"{{#SimpleTime}}{{V}}{{/SimpleTime}}", "3600000", "1h"},
      {"{{#SimpleTime}}{{V}}{{/SimpleTime}}", "soon", "-1ms"},
      {"{{#Abs}}{{V}}{{/Abs}}", "-7", "7"},
      {"{{#Abs}}{{V}}{{/Abs}}", "-2.5", "2.5"},
      {"{{#Abs}}{{V}}{{/Abs}}", "-x", "-x"},
      {"{{#Add}}{{V}}|1{{/Add}}", "2", "3"},
      {"{{#Sub}}{{V}}|5{{/Sub}}", "2", "-3"},
      {"{{#Contains}}{{V}}|prod{{/Contains}}", "MarbelProd", "true"},
      {"{{#Contains}}{{V}}|hom{{/Contains}}", "MarbelProd", "false"},
      {"{{#ElapsedFromNow}}{{V}}{{/ElapsedFromNow}}", "", ""},
      {"{{#Elapsed}}{{V}}|01/01/2024 00:00:05{{/Elapsed}}", "01/01/2024 00:00:00", "5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderOne(c.text, {{"V", c.value}}), c.want) << c.text;
}

TEST(Templates, FunctionsNest) {
  // The inner section renders first, so Lower sees the catalogue text for the language.
  EXPECT_EQ(renderOne("{{#Lower}}{{#LanguageForID}}User{{/LanguageForID}}{{/Lower}}"), "usuário");
  EXPECT_EQ(
      renderOne("{{#Lower}}{{#LanguageForID}}User{{/LanguageForID}}{{/Lower}}", {}, {"en-US", ""}),
      "user");
}

TEST(Templates, FunctionsWithoutArgumentsAreValues) {
  EXPECT_EQ(renderOne("{{ClientVersion}}"), ClientVersion());
  // A non-empty version in the context appends a pending-validation note to ClientVersion.
  EXPECT_EQ(renderOne("{{ClientVersion}}", {}, {"en-US", "9.9.9"}),
            ClientVersion() + " version validation pending 9.9.9");
  EXPECT_EQ(renderOne("{{Plataform}}"), PlatformDescription());
  EXPECT_EQ(renderOne("{{PathSeparator}}"), PathSeparator());
}

TEST(Templates, PageDataWinsOverAFunctionOfTheSameName) {
  // A page value named Plataform hides the function of that name.
  EXPECT_EQ(renderOne("{{Plataform}}", {{"Plataform", "mine"}}), "mine");
}

TEST(Templates, EveryTemplateIsAPartialOfTheOthers) {
  TemplateFixture fixture(
      {{"page.mustache", "[{{> SideBar}}]"}, {"side_bar.mustache", "<nav>{{Title}}</nav>"}});
  // side_bar.mustache is reachable as the partial SideBar. It sees the caller's page data and
  // escapes it as usual.
  EXPECT_EQ(fixture.Render("Page", {{"Title", "a&b"}}), "[<nav>a&amp;b</nav>]");
}

TEST(Templates, ParseFailureNamesTheFile) {
  std::vector<EmbeddedFile> files = {{"good.mustache", "{{x}}"},
                                     {"bad.mustache", "{{#open}} never closed"}};
  auto set = TemplateSet::Parse(files);
  ASSERT_FALSE(set);
  // The error message names the file that failed, not just the fact that parsing failed.
  EXPECT_NE(set.error().message.find("bad.mustache"), std::string::npos) << set.error().message;
}

TEST(Templates, RenderingAnUnknownTemplateFails) {
  std::vector<EmbeddedFile> files = {{"page.mustache", "x"}};
  auto set = TemplateSet::Parse(files);
  ASSERT_TRUE(set);
  // An unknown name is reported through the rendered error field rather than by the call failing.
  auto rendered = (*set)->Render("Other", mustache::data{}, {});
  EXPECT_NE(rendered.error, "");
}

TEST(Templates, NamesComeFromFileNames) {
  // Underscores split the base name into words, each word is capitalised, and the .mustache suffix
  // is dropped.
  EXPECT_EQ(TemplateNameForFile("nav_bar_search.mustache"), "NavBarSearch");
  EXPECT_EQ(TemplateNameForFile("mailbox_config_send_folders.mustache"),
            "MailboxConfigSendFolders");
  EXPECT_EQ(TemplateNameForFile("about.mustache"), "About");
}

// The built-in templates: they parse, and every catalogue key they name exists in both
// languages.
TEST(Templates, BuiltInPagesRenderInBothLanguages) {
  auto set = TemplateSet::Parse(TemplateFiles());
  ASSERT_TRUE(set) << set.error().message;
  for (const char* name : {"Help", "About", "Index", "Error"}) {
    ASSERT_TRUE((*set)->Has(name)) << name;
    for (const char* language : {"pt-BR", "en-US"}) {
      mustache::data page;
      page.set("Title", "T");
      // Title is the only data set, so each page must render with just that value; every catalogue
      // key it uses must resolve, and its title tag must show T.
      auto rendered = (*set)->Render(name, page, {language, ""});
      EXPECT_EQ(rendered.error, "") << name << " " << language;
      EXPECT_EQ(rendered.text.find("!NOT_FOUND"), std::string::npos) << name << " " << language;
      EXPECT_NE(rendered.text.find("<title>T</title>"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace qmx::web
