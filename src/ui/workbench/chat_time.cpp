/*
 * Turns a loosely typed value into a local date-time, its clock text or plain seconds, and answers
 * unusable input with null, empty or 0 instead of failing.
 */
#include "ui/workbench/chat_time.h"

#include <QDateTime>

QVariant localize_dt(const QVariant &value) {
    if (value.typeId() != QMetaType::QDateTime)
        return {};
    const QDateTime moment = value.toDateTime();
    if (!moment.isValid())
        return {};
    if (moment.timeSpec() == Qt::LocalTime)
        return moment;
    const QDateTime local = moment.toLocalTime();
    // A conversion that fails falls back to the unconverted moment, so a valid input never turns
    // into null.
    return local.isValid() ? local : moment;
}

QString format_clock(const QVariant &value) {
    const QVariant local = localize_dt(value);
    if (local.isNull())
        return {};
    return local.toDateTime().toString(QStringLiteral("HH:mm"));
}

double timestamp_value(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QDateTime: {
        const QDateTime moment = value.toDateTime();
        // Dividing by 1000.0 keeps the milliseconds: 1500 ms gives 1.5.
        return moment.isValid() ? moment.toMSecsSinceEpoch() / 1000.0 : 0.0;
    }
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        return 0.0;
    }
}
