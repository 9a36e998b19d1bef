#pragma once

#include <string_view>

// The page's files, carried in the binary.
namespace corvane::musesim::web {

std::string_view index_html();
std::string_view app_js();
std::string_view style_css();

}  // namespace corvane::musesim::web
