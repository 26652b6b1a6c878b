/*
 * Collects log and traffic messages into one text of label markup for a developer console. The
 * trigger runs drain, which passes each waiting message to handle; handle formats the known keys
 * and append joins them to the text, cleaned and cut to its last max_text characters. The HTML
 * form is made from that text on request, so the markup stays the only stored copy.
 */
#include "ui/console_screen.h"

#include "core/build_config.h"
#include "core/text_helpers.h"
#include "ui/markup.h"
#include "ui/nav_bar.h"

namespace kelvo {

namespace {

// Character codes 32 to 126 and 9 to 13 pass; others, such as an accented letter, are dropped
// without a substitute.
bool is_kept(QChar c) {
    return (c >= u' ' && c <= u'~') || (c >= u'\t' && c <= u'\r');
}

// The prefix goes into the console as live markup, while the value after it is escaped; uni2str
// picks the converter for that value.
struct LogKey {
    const char* key;
    const char* prefix;
    bool uni2str;
};
// A message with several of these keys prints them in table order, whatever their order in the
// message.
constexpr LogKey log_keys[] = {
    {"error", " [color=ff4444]error[/color] ", false},
    {"warn", " [color=ff7f44]warn[/color] ", false},
    {"success", " [color=44ff44]success[/color] ", false},
    {"info", " [color=4444ff]info[/color] ", true},
    {"debug", " [color=44ffff]debug[/color] ", true},
};

struct TrafficKey {
    const char* key;
    const char* colour;
};
constexpr TrafficKey traffic_keys[] = {
    {"serrx", "3366ff"},
    {"sertx", "99cc00"},
    {"apirx", "3366ff"},
    {"apitx", "99cc00"},
};

QString text_form(const Json& value) {
    return QString::fromStdString(value_text(value));
}

// Empty arrays and objects are false; a string is true unless empty, so even "0" is true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_null()) return false;
    return !value.empty();
}

}  // namespace

QString clean_console_text(const QString& text, qsizetype limit) {
    // Trimming also removes the line feed that handle puts before the very first entry.
    const QString trimmed = text.trimmed();
    QString out;
    out.reserve(trimmed.size());
    for (const QChar c : trimmed)
        if (is_kept(c)) out += c;
    if (out.size() > limit) out = out.right(limit);
    return out;
}

ConsoleScreen::ConsoleScreen(QObject* parent)
    : ScreenBase("consolescreen", parent), trigger_([this] { drain(); }) {
    qnet_.newQueue("consolescreen", trigger_.callback());
}

void ConsoleScreen::on_pre_enter() {
    if (navbar_) navbar_->set_actionprevarrow(true);
}

void ConsoleScreen::drain() {
    for (auto& msg : qnet_.gets("consolescreen")) handle(msg);
}

void ConsoleScreen::append(const QString& text) {
    // The whole text is cleaned again, so the limit holds for the total: 5990 characters plus 30
    // new ones lose the oldest 20.
    text_ = clean_console_text(text_ + text, max_text);
    emit console_textChanged();
}

void ConsoleScreen::handle(const Json& msg) {
    const BuildConfig& config = buildconfig();
    // The message has already been taken from the queue by drain, so returning here discards it.
    if (!config.showconsole || !config.devmode || !msg.is_object()) return;
    for (const auto& log : log_keys) {
        auto it = msg.find(log.key);
        if (it == msg.end()) continue;
        const QString value = log.uni2str ? QString::fromStdString(uni2str(*it)) : text_form(*it);
        append(QStringLiteral("\n") + QString::fromLatin1(log.prefix) + escape_markup(value));
        // Counts log entries since the last clearing, not traffic; append signalled before this
        // step, so the new count needs its own signal.
        ++consoleline_;
        emit console_textChanged();
    }
    // Clearing comes after the log keys and before the traffic keys, so log lines of the same
    // message vanish and its traffic stays.
    if (auto it = msg.find("isworking"); it != msg.end() && truthy(*it)) {
        text_.clear();
        consoleline_ = 0;
        emit console_textChanged();
    }
    for (const auto& traffic : traffic_keys) {
        auto it = msg.find(traffic.key);
        if (it == msg.end()) continue;
        append(QStringLiteral("\n[color=") + QString::fromLatin1(traffic.colour) +
               QStringLiteral("]") + escape_markup(text_form(*it).trimmed()) +
               QStringLiteral("[/color]"));
    }
}

void ConsoleScreen::take_support_bundle() {
    if (!bundle_taker_) return;
    // Passing through handle puts the answer under the same build switches and escaping as other
    // info lines.
    handle(Json{{"info", bundle_taker_()}});
}

QString ConsoleScreen::console_html() const {
    return markup_to_html(text_);
}

}  // namespace kelvo
