/*
 * Builds a page's content security policy by finding its inline scripts and allowing each by its
 * hash. A small scanner walks the HTML, skips comments, reads each script start tag for a src
 * attribute and cuts out the text up to the end tag. That text, with its line ends normalised, is
 * hashed into a source expression, and the expressions are appended to the base policy. The text
 * must match what the browser hashes byte for byte, or the browser refuses the script.
 */
#include "content_policy.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace ostrane::gui {
namespace {

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    // Clamping keeps the unsigned subtraction from wrapping when `at` lies past the end; the
    // remaining length is then 0.
    if (text.size() - std::min(at, text.size()) < prefix.size()) {
        return false;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin() + static_cast<long>(at),
                      [](char a, char b) {
                          // tolower is undefined for negative values, which a plain char can hold
                          // for non-ASCII bytes.
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Whether the tag name ends at `at`, as "<script" does before "<scripts" could start.
bool tag_name_ends(std::string_view html, std::size_t at) {
    return at >= html.size() || is_space(html[at]) || html[at] == '>' || html[at] == '/';
}

struct OpenTag {
    // Stays npos when the document ends inside the tag, which callers must check.
    std::size_t end = std::string_view::npos;  // one past '>'
    bool has_src = false;
};

// Reads the attributes of a start tag from just after its name up to its '>'.
OpenTag read_open_tag(std::string_view html, std::size_t pos) {
    OpenTag tag;
    while (pos < html.size()) {
        char c = html[pos];
        if (c == '>') {
            tag.end = pos + 1;
            return tag;
        }
        if (is_space(c) || c == '/') {
            ++pos;
            continue;
        }
        std::size_t name_start = pos;
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/') {
            ++pos;
        }
        std::string_view name = html.substr(name_start, pos - name_start);
        // The length check keeps srcset from counting as src.
        if (name.size() == 3 && starts_with_nocase(name, 0, "src")) {
            tag.has_src = true;
        }
        while (pos < html.size() && is_space(html[pos])) {
            ++pos;
        }
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && is_space(html[pos])) {
                ++pos;
            }
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                // A '>' inside quotes does not end the tag. An unclosed quote swallows the rest of
                // the document, which leaves the tag without an end.
                std::size_t close = html.find(html[pos], pos + 1);
                pos = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                // Unlike a name, an unquoted value runs on through '/', as in src=js/main.js.
                while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') {
                    ++pos;
                }
            }
        }
    }
    return tag;
}

// HTML parsers turn CR LF and lone CR into LF before anything else; the hash is taken over
// what the parser produced.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // A CR LF pair counts as one line end: "a\r\nb" and "a\rb" both become "a\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while (pos < html.size()) {
        std::size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) {
            break;
        }
        // Scripts inside a comment never run, so they get no hash.
        if (html.substr(lt, 4) == "<!--") {
            std::size_t close = html.find("-->", lt + 4);
            pos = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        // The name is 7 characters with its '<', so the character at lt + 7 tells a script tag
        // from a longer name.
        if (!starts_with_nocase(html, lt, "<script") || !tag_name_ends(html, lt + 7)) {
            pos = lt + 1;
            continue;
        }
        OpenTag tag = read_open_tag(html, lt + 7);
        if (tag.end == std::string_view::npos) {
            break;
        }
        // Script data ends at the first "</script" that closes the tag name.
        std::size_t close = tag.end;
        // In "<script>a</b></script>" the text starts at 8; the "</" at 9 does not match, the one
        // at 13 does, so the script is "a</b>".
        while ((close = html.find("</", close)) != std::string_view::npos &&
               !(starts_with_nocase(html, close, "</script") && tag_name_ends(html, close + 8))) {
            close += 2;
        }
        std::size_t text_end = close == std::string_view::npos ? html.size() : close;
        if (!tag.has_src) {
            scripts.push_back(normalise_line_ends(html.substr(tag.end, text_end - tag.end)));
        }
        // Resumes at the end tag itself, which cannot match "<script" and is stepped over.
        pos = text_end;
    }
    return scripts;
}

std::string script_hash_source(std::string_view script) {
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                      static_cast<gssize>(script.size()));
    std::array<guint8, 32> digest{};
    // Holds the buffer size going in and the number of bytes written coming out, so it must be set
    // before the call.
    gsize length = digest.size();
    g_checksum_get_digest(checksum, digest.data(), &length);
    g_checksum_free(checksum);
    // GLib allocates this string; it is copied into the result and then freed here.
    gchar* base64 = g_base64_encode(digest.data(), length);
    std::string source = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return source;
}

std::string content_security_policy(std::string_view html) {
    std::string policy(kBaseContentSecurityPolicy);
    auto scripts = inline_scripts(html);
    // Without a script-src directive, default-src governs scripts and blocks inline ones.
    if (scripts.empty()) {
        return policy;
    }
    // A script-src directive replaces default-src for scripts, so 'self' has to be repeated or the
    // page's own script files would be blocked.
    policy += " script-src 'self'";
    for (const auto& script : scripts) {
        policy += ' ';
        policy += script_hash_source(script);
    }
    policy += ';';
    return policy;
}

}  // namespace ostrane::gui
