/*
 * Checks how a Content Security Policy is built for an HTML page. Inline scripts are extracted
 * from the page, each is turned into a SHA-256 source expression, and these are listed in the
 * policy. The extracted text must match what a browser hashes, because a difference of one byte
 * makes the browser block the script.
 */
#include "content_policy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ostrane::gui {
namespace {

struct ScriptCase {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
    *out << c.name;
}

class InlineScripts : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InlineScripts, FindsExactlyTheTextOfScriptsWithoutSource) {
    EXPECT_EQ(inline_scripts(GetParam().html), GetParam().scripts);
}

// A ">" inside a quoted attribute does not end the tag, data-src does not count as src, and a
// "<script>" within script text opens nothing new. An empty inline script still yields one entry,
// an empty string. Line ends are converted as an HTML parser does it: "a\r\nb\rc\n" becomes
// "a\nb\nc\n".
INSTANTIATE_TEST_SUITE_P(
    Documents, InlineScripts,
    ::testing::Values(
        ScriptCase{"none", "<html><body><p>no script</p></body></html>", {}},
        ScriptCase{"file_then_inline",
                   "<script src=\"main.js\"></script>\n<script>\n  go();\n</script>",
                   {"\n  go();\n"}},
        ScriptCase{"upper_case_tags", "<SCRIPT>a()</SCRIPT >", {"a()"}},
        ScriptCase{"module", "<script type=\"module\">m()</script>", {"m()"}},
        ScriptCase{"quoted_angle_in_attribute", "<script data-x=\"a>b\">y()</script>", {"y()"}},
        ScriptCase{"src_only_as_part_of_a_name", "<script data-src=\"x.js\">z()</script>", {"z()"}},
        ScriptCase{"unquoted_src", "<script src=main.js></script><script>w()</script>", {"w()"}},
        ScriptCase{
            "inside_comment", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
        ScriptCase{"other_tag_with_same_prefix", "<scripts>no()</scripts>", {}},
        ScriptCase{"tag_text_inside_script",
                   "<script>let s = \"<script>\";</script>",
                   {"let s = \"<script>\";"}},
        ScriptCase{"empty", "<script></script>", {""}},
        ScriptCase{"crlf_and_cr_become_lf", "<script>a\r\nb\rc\n</script>", {"a\nb\nc\n"}},
        ScriptCase{"two_in_order", "<script>1</script><p></p><script>2</script>", {"1", "2"}}),
    [](const auto& info) { return info.param.name; });

TEST(ScriptHashSource, MatchesKnownSha256Digests) {
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // The worked example of the Content Security Policy standard.
    EXPECT_EQ(script_hash_source("alert('Hello, world.');"),
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

TEST(ContentSecurityPolicy, IsTheBasePolicyWithoutInlineScripts) {
    // A script with a src is not inline and 'self' already covers it, so no script-src part is
    // added.
    EXPECT_EQ(content_security_policy("<script src=\"main.js\"></script>"),
              "default-src 'self'; style-src 'self' 'unsafe-inline';");
}

TEST(ContentSecurityPolicy, AllowsEachInlineScriptByItsHash) {
    // The hashes follow document order, the first being the digest checked above. The second
    // script has CRLF line ends, which a browser turns into LF before hashing, so its digest must
    // be taken over the converted text.
    EXPECT_EQ(content_security_policy("<script>alert('Hello, world.');</script>\r\n"
                                      "<script>\r\n    window.inlineScripts.push(\"second\");\r\n"
                                      "  </script>"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=' "
              "'sha256-Dk4Fzobgg5mG/A2QhiUgle6pzJ57aKS3MoY18pOspFo=';");
}

}  // namespace
}  // namespace ostrane::gui
