#pragma once
// Which addresses the link opener hands to the desktop's default handler.

#include <optional>
#include <string>
#include <string_view>

namespace kolmir::shell {

// The URL's scheme in lower case, or nothing when the text does not start with a well-formed
// scheme ("ALPHA *( ALPHA / DIGIT / + / - / . )" followed by ':'). No leading blanks are
// forgiven: the page passes the anchor's resolved href.
std::optional<std::string> url_scheme(std::string_view url);

// Only web, mail and phone links leave the window; file:, javascript:, data: and custom schemes
// could run or reveal local content with the user's rights.
bool may_open_url(std::string_view url);

}  // namespace kolmir::shell
