// The files built into the program for the web manager: page templates and static files.
// Nothing of the web manager is read from disk.
#pragma once

#include <span>
#include <string_view>

namespace qmx::web {

struct EmbeddedFile {
  std::string_view name;  // "root/css/style.css" for static files, "help.mustache" for templates
  std::string_view data;
};

std::span<const EmbeddedFile> StaticFiles();
std::span<const EmbeddedFile> TemplateFiles();

}  // namespace qmx::web
