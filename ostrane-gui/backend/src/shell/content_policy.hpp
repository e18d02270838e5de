#pragma once

#include <string>
#include <string_view>
#include <vector>

// The content security policy of the page: nothing from elsewhere, inline styles allowed, and
// of inline scripts only those written into the page itself.
namespace ostrane::gui {

inline constexpr std::string_view kBaseContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The text of every inline script (a script element without a src attribute) of the
// document, in document order, with line ends normalised as an HTML parser does.
std::vector<std::string> inline_scripts(std::string_view html);

// The CSP source expression that allows exactly this script text: 'sha256-<base64>'.
std::string script_hash_source(std::string_view script);

// The base policy, plus a script-src directive allowing the page's own files and the hash of
// each of the document's inline scripts (the base policy alone when it has none).
std::string content_security_policy(std::string_view html);

}  // namespace ostrane::gui
