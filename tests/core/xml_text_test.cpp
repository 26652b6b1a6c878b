#include "core/xml_text.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(XmlText, EscapesTheFiveEntitiesAndReadsThemBack) {
    const struct {
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a&b", "a&amp;b"},
        {"<Key>", "&lt;Key&gt;"},
        {"say \"it's\"", "say &quot;it&apos;s&quot;"},
        // An escaped entity in the text stays that text, not the character it names.
        {"&lt;", "&amp;lt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(xml_escape(c.plain), c.escaped);
        EXPECT_EQ(xml_unescape(c.escaped), c.plain);
    }
}

}  // namespace
}  // namespace kelvo
