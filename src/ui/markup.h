#pragma once
// The label markup of the screens: "[color=rrggbb]...[/color]", "[u]...[/u]" and
// "[ref=name]...[/ref]", with "&bl;", "&br;" and "&amp;" standing for "[", "]" and "&".
// Labels keep their text in this markup; the layout shows it as Qt styled text.
#include <QString>

namespace kelvo {

// Outside text made safe to put inside markup: it always shows as the same characters.
QString escape_markup(const QString& text);

// Styled text (the HTML subset of Qt Quick's Text) for a markup text. Unknown or broken tags
// (a text whose head was cut off) show as plain characters; open spans close at the end.
QString markup_to_html(const QString& markup);

}  // namespace kelvo
