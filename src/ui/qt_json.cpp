/*
 * Turns a QVariant into the kind of Json value that fits its stored type, and UTF-8 text into a
 * QString.
 */
#include "ui/qt_json.h"

namespace kelvo {

Json to_json(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return nullptr;
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
            return value.toLongLong();
        // Unsigned types take their own 64-bit path, so a value above the signed maximum does not
        // turn negative.
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return value.toULongLong();
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble();
        // Types without a case, long among them, use QVariant's own text conversion, which yields
        // an empty string for a map or a list of numbers.
        default:
            return value.toString().toStdString();
    }
}

QString to_qstring(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace kelvo
