# Writes a C++ source holding the web manager's templates and static files as string literals.
# Run as: cmake -DSOURCE_DIR=<tree> -DOUTPUT=<file.cc> -P embed_web_files.cmake
include(${CMAKE_CURRENT_LIST_DIR}/web_files.cmake)

# Every byte as a \xNN escape, 64 bytes to a line; adjacent literals join.
function(qmx_literal file out_var)
  file(READ "${file}" hex HEX)
  string(REPEAT "[0-9a-f]" 128 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\"\n\"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  set(${out_var} "\"${hex}\"" PARENT_SCOPE)
endfunction()

set(body "")
set(static_entries "")
set(template_entries "")
set(index 0)

list(LENGTH QMX_WEB_STATIC_FILES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET QMX_WEB_STATIC_FILES ${i} name)
  list(GET QMX_WEB_STATIC_FILES ${j} source)
  set(path "${SOURCE_DIR}/${source}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing; run scripts/setup (it runs npm ci)")
  endif()
  qmx_literal("${path}" literal)
  string(APPEND body "constexpr char kFile${index}[] =\n${literal};\n")
  string(APPEND static_entries "    {\"${name}\", {kFile${index}, sizeof(kFile${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(GLOB templates "${SOURCE_DIR}/web/templates/*.mustache")
list(SORT templates)
foreach(path IN LISTS templates)
  get_filename_component(name "${path}" NAME)
  qmx_literal("${path}" literal)
  string(APPEND body "constexpr char kFile${index}[] =\n${literal};\n")
  string(APPEND template_entries "    {\"${name}\", {kFile${index}, sizeof(kFile${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time from web/ and the npm packages; do not edit.
#include \"web/embedded_files.h\"

namespace qmx::web {
namespace {

${body}
constexpr EmbeddedFile kStaticFiles[] = {
${static_entries}};

constexpr EmbeddedFile kTemplateFiles[] = {
${template_entries}};

}  // namespace

std::span<const EmbeddedFile> StaticFiles() { return kStaticFiles; }
std::span<const EmbeddedFile> TemplateFiles() { return kTemplateFiles; }

}  // namespace qmx::web
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
