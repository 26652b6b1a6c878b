#pragma once
// Conversions between the bus's dynamic values and Qt's.
#include <QString>
#include <QVariant>

#include "core/json.h"

namespace kelvo {

Json to_json(const QVariant& value);
QString to_qstring(const std::string& text);

}  // namespace kelvo
