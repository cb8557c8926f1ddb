# cmake -DOUT=file.cpp -DICONS="16;24;..." -DDIR=icons -P embed_icons.cmake
# Writes the window icons' PNG files as byte arrays: config::window_icons().
set(body "")
set(table "")
foreach(size IN LISTS ICONS)
  file(READ ${DIR}/${size}x${size}.png hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "const unsigned char icon_${size}[] = {\n    ${bytes}\n};\n")
  string(APPEND table "    {${size}, icon_${size}},\n")
endforeach()
file(WRITE ${OUT} "// Generated from config/icons by config/embed_icons.cmake; do not edit.
#include \"config/window_icons.hpp\"

namespace quorvel::config {
namespace {
${body}
const WindowIcon kIcons[] = {
${table}};
}  // namespace

std::span<const WindowIcon> window_icons() { return kIcons; }

}  // namespace quorvel::config
")
