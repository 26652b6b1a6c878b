#include "ui/markup.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(Markup, EscapedTextRoundTripsAsPlainCharacters) {
    const QString outside = QStringLiteral("a[b]c&d [color=ff0000]x[/color] &bl;");
    const QString html = markup_to_html(escape_markup(outside));
    EXPECT_EQ(html, QStringLiteral("a[b]c&amp;d [color=ff0000]x[/color] &amp;bl;"));
}

TEST(Markup, TagsBecomeStyledText) {
    const std::pair<const char*, const char*> cases[] = {
        {"[color=ff4444]error[/color] x", "<font color=\"#ff4444\">error</font> x"},
        {"[u][ref=link]Go (v1)[/ref][/u]", "<u><a href=\"link\">Go (v1)</a></u>"},
        {"a\n<b>", "a<br>&lt;b&gt;"},
        // The head of a kept tail may be cut: broken tags show as text, strays are dropped.
        {"olor=ff4444]error[/color] x", "olor=ff4444]error x"},
        {"[color=ff4444]open", "<font color=\"#ff4444\">open</font>"},
        {"[color=zz0000]x", "[color=zz0000]x"},
    };
    for (const auto& [markup, html] : cases)
        EXPECT_EQ(markup_to_html(markup).toStdString(), html) << markup;
}

}  // namespace
}  // namespace kelvo
