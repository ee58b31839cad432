// The page templates: one named template per built-in file, rendered with the page's data and
// the template functions.
//
// Calling a function: a function of one argument is a section whose text is the argument,
// "{{#LanguageForID}}Help{{/LanguageForID}}" or "{{#Path}}{{Local}}{{/Path}}"; values inside
// are written with double braces, and the function sees them unescaped. Functions of two
// arguments separate them with "|" ("{{#Add}}{{Index}}|1{{/Add}}"). Functions without
// arguments are plain values ("{{ClientVersion}}"). Every result is written escaped once.
#pragma once

#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "web/embedded_files.h"

namespace qmx::web {

namespace mustache = kainjow::mustache;

// What the template functions read about the moment of rendering.
struct FunctionContext {
  std::string language;         // catalogue language of the request
  std::string updated_version;  // the version a self-update installed in this run, or ""
};

// Adds the function map to the root of a page's data, where the page has no value of that name.
void AddFunctionMap(mustache::data& root, const FunctionContext& context);

// "nav_bar_search.mustache" -> "NavBarSearch".
std::string TemplateNameForFile(std::string_view file_name);

class TemplateSet {
 public:
  // Parses every file; fails with the first file that does not parse.
  static Result<std::shared_ptr<const TemplateSet>> Parse(std::span<const EmbeddedFile> files);

  bool Has(std::string_view name) const;

  struct Rendered {
    std::string text;   // what was rendered, up to the failure if there was one
    std::string error;  // "" when rendering succeeded
  };
  // Renders the named template; every template of the set is available as a partial
  // ("{{> SideBar}}"), and inserted values are escaped as Escape does.
  Rendered Render(std::string_view name, mustache::data page, const FunctionContext& context) const;

 private:
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace qmx::web
