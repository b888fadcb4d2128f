// The text of MD blocks as trovex-inspect shows it: the TX element of the
// XML, its entities and CDATA decoded; the properties beside it.
#include <gtest/gtest.h>

#include "md_text.h"

namespace trovex::inspect::test {
namespace {

// Runs the MD text functions on short XML strings and compares the results with the text expected.
// MdText gives the first TX element, decoded and without the white space around it; XML that is
// malformed, lacks a TX or uses an unknown entity comes back unchanged. MdProperties collects the
// values beside the TX, and LooksLikeMd tells markup from plain text.
TEST(MdText, TheTextOfTheTxElement) {
    const struct {
        const char* xml;
        const char* shown;
    } cases[] = {
        {"<CNcomment><TX>speed</TX></CNcomment>", "speed"},
        {"<?xml version=\"1.0\"?>\n<CNunit>\n  <TX>\n    km/h\n  </TX>\n</CNunit>\n", "km/h"},
        {"<CNcomment><TX>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#233;&#xE9;</TX></CNcomment>",
         "a <b> & \"c\" 'd' \u00e9\u00e9"},
        {"<CNcomment><!-- a note --><TX><![CDATA[x < y & z]]></TX></CNcomment>", "x < y & z"},
        {"<HDcomment><TX>first</TX><TX>second</TX></HDcomment>", "first"},
        {"<CNcomment xmlns=\"http://www.asam.net/mdf/v4\"><TX>with namespace</TX></CNcomment>", "with namespace"},
        {"<CNcomment><TX/></CNcomment>", ""},
        // Not shown as text: as stored.
        {"<CNcomment><names>v</names></CNcomment>", "<CNcomment><names>v</names></CNcomment>"},
        {"<CNcomment><TX>unclosed</CNcomment>", "<CNcomment><TX>unclosed</CNcomment>"},
        {"<CNcomment><TX>&bogus;</TX></CNcomment>", "<CNcomment><TX>&bogus;</TX></CNcomment>"},
        {"plain text", "plain text"},
        {"<a>1</a><b>2</b>", "<a>1</a><b>2</b>"},
    };
    for (const auto& c : cases) EXPECT_EQ(MdText(c.xml), c.shown) << c.xml;
}

TEST(MdText, ThePropertiesBesideTheText) {
    const auto properties = MdProperties(
        "<FHcomment><TX>recorded</TX><tool_id>demo</tool_id><tool_vendor>trovex &amp; co</tool_vendor>"
        "<common_properties><e name=\"bench\" type=\"string\">B2</e><e name='empty'/></common_properties>"
        "</FHcomment>");
    // The TX is left out. An e element goes by its name attribute, with no trace of the
    // common_properties around it, and the e without a value gives no pair. The pairs keep the
    // order of the XML.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"tool_id", "demo"}, {"tool_vendor", "trovex & co"}, {"bench", "B2"}};
    EXPECT_EQ(properties, expected);
    // Malformed XML gives no properties at all, not those read before the error.
    EXPECT_TRUE(MdProperties("<a><b>unclosed</a>").empty());
    // White space ahead of the first tag does not matter.
    EXPECT_TRUE(LooksLikeMd("  <HDcomment/>"));
    EXPECT_FALSE(LooksLikeMd("sample records"));
}

}  // namespace
}  // namespace trovex::inspect::test
