#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// Lenient readers for values that arrive in maps from the database, JSON or other layers.
namespace record_values {

// The text of a value; null or absent as ''.
inline QString text(const QVariantMap &map, const QString &key) {
    const QVariant value = map.value(key);
    return value.isNull() ? QString() : value.toString();
}

// An integer: numbers as they are, numeric text parsed, anything else as `fallback`.
inline qint64 integer(const QVariant &value, qint64 fallback = 0) {
    if (value.isNull() || !value.isValid())
        return fallback;
    bool ok = false;
    if (value.typeId() == QMetaType::QString) {
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
        return ok ? parsed : fallback;
    }
    const qint64 number = value.toLongLong(&ok);
    return ok ? number : fallback;
}

inline qint64 integer(const QVariantMap &map, const QString &key, qint64 fallback = 0) {
    return integer(map.value(key), fallback);
}

// A flag: booleans as they are, numbers by non-zero, text by "1"/"true"/"yes"/"on";
// null or absent as `fallback`.
inline bool flag(const QVariant &value, bool fallback = false) {
    if (value.isNull() || !value.isValid())
        return fallback;
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::QString: {
            const QString t = value.toString().trimmed().toLower();
            return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes") ||
                   t == QLatin1String("on");
        }
        default:
            return value.toLongLong() != 0;
    }
}

inline bool flag(const QVariantMap &map, const QString &key, bool fallback = false) {
    return map.contains(key) ? flag(map.value(key), fallback) : fallback;
}

}  // namespace record_values
