/*
 * Converts between plain text, label markup and the HTML that Qt draws. escape_markup() protects
 * outside text before it is put into markup, and markup_to_html() undoes those escapes while it
 * translates tags. The converter walks the matches of one pattern, copies the text between them
 * with HTML escaping and keeps a stack of open spans so that its output nests properly.
 */
#include "ui/markup.h"

#include <QRegularExpression>
#include <vector>

namespace kelvo {

// One pass over the input, so the ampersands it writes are not escaped again: a[1]&b becomes
// a&bl;1&br;&amp;b.
QString escape_markup(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            out += QStringLiteral("&amp;");
        else if (c == u'[')
            out += QStringLiteral("&bl;");
        else if (c == u']')
            out += QStringLiteral("&br;");
        else
            out += c;
    }
    return out;
}

namespace {

QString html_escaped_char(QChar c) {
    switch (c.unicode()) {
        case u'<':
            return QStringLiteral("&lt;");
        case u'>':
            return QStringLiteral("&gt;");
        case u'&':
            return QStringLiteral("&amp;");
        case u'"':
            return QStringLiteral("&quot;");
        case u'\n':
            return QStringLiteral("<br>");
        default:
            return QString(c);
    }
}

}  // namespace

QString markup_to_html(const QString& markup) {
    // Anything the pattern does not match exactly, such as [b] or a colour with five digits, falls
    // through to plain().
    static const QRegularExpression tag(QStringLiteral(
        R"(\[(color=[0-9a-fA-F]{6}|/color|u|/u|ref=[A-Za-z0-9_]+|/ref)\]|&(bl|br|amp);)"));
    QString out;
    out.reserve(markup.size() + markup.size() / 4);
    std::vector<QString> open;  // closing tags of the open spans, innermost last
    qsizetype at = 0;
    auto plain = [&](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) out += html_escaped_char(markup[i]);
    };
    auto close_to = [&](const QString& closing) {
        // Closes spans up to the innermost matching one; a stray closing tag is dropped.
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (*it != closing) continue;
            const auto count = std::distance(open.rbegin(), it) + 1;
            // Spans opened inside the matching one are closed with it. In
            // [u][color=ff0000]x[/u]y[/color] the stack holds u, font; [/u] is found at distance
            // 1, so count is 2 and both close before y. The later [/color] then finds nothing to
            // close.
            for (int i = 0; i < count; ++i) {
                out += open.back();
                open.pop_back();
            }
            return;
        }
    };
    for (auto it = tag.globalMatch(markup); it.hasNext();) {
        const auto match = it.next();
        plain(at, match.capturedStart());
        at = match.capturedEnd();
        const QString entity = match.captured(2);
        // Group 2 is empty when a tag matched. An ampersand has to stay escaped in HTML, while
        // brackets have no meaning there.
        if (!entity.isEmpty()) {
            out += entity == u"bl"   ? QStringLiteral("[")
                   : entity == u"br" ? QStringLiteral("]")
                                     : QStringLiteral("&amp;");
            continue;
        }
        const QString name = match.captured(1);
        if (name.startsWith(u"color=")) {
            // mid(6) skips "color=". The pattern admits only hex digits here, and only word
            // characters in a ref, so neither can break out of the quoted attribute.
            out += QStringLiteral("<font color=\"#") + name.mid(6) + QStringLiteral("\">");
            open.push_back(QStringLiteral("</font>"));
        } else if (name == u"u") {
            out += QStringLiteral("<u>");
            open.push_back(QStringLiteral("</u>"));
        } else if (name.startsWith(u"ref=")) {
            out += QStringLiteral("<a href=\"") + name.mid(4) + QStringLiteral("\">");
            open.push_back(QStringLiteral("</a>"));
        } else if (name == u"/color") {
            close_to(QStringLiteral("</font>"));
        } else if (name == u"/u") {
            close_to(QStringLiteral("</u>"));
        } else {
            close_to(QStringLiteral("</a>"));
        }
    }
    plain(at, markup.size());
    while (!open.empty()) {
        out += open.back();
        open.pop_back();
    }
    return out;
}

}  // namespace kelvo
