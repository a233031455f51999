/*
 * Stores one TL value in a variant and converts it on reading. The to_ methods do not throw on a
 * kind they cannot convert but return an empty default, so a caller who must tell a real 0 from a
 * mismatch has to look at kind() first. The two fixed-size factories check the length before they
 * store anything.
 */
#include "telegram/tl/tl_value.h"

#include "telegram/tl/tl_error.h"

TlValue::TlValue(const TlObject &object) {
    // A null object is not stored, so the value stays as a default-constructed one.
    if (!object.is_null())
        _v = object;
}

TlValue TlValue::int128(const QByteArray &raw) {
    if (raw.size() != 16)
        throw TlFieldError(QStringLiteral("int128 needs 16 bytes, got %1").arg(raw.size()));
    TlValue value;
    // The wrapper type keeps this distinct from plain bytes, which would otherwise be the same
    // variant alternative.
    value._v = Int128{raw};
    return value;
}

TlValue TlValue::int256(const QByteArray &raw) {
    if (raw.size() != 32)
        throw TlFieldError(QStringLiteral("int256 needs 32 bytes, got %1").arg(raw.size()));
    TlValue value;
    value._v = Int256{raw};
    return value;
}

TlValue::Kind TlValue::kind() const {
    // The enumerators of Kind must stay in the order of the variant's alternatives, as the index
    // is cast directly.
    return static_cast<Kind>(_v.index());
}

bool TlValue::to_bool() const {
    const bool *v = std::get_if<bool>(&_v);
    return v && *v;
}

// A long is not narrowed: reading one here gives 0.
qint32 TlValue::to_int() const {
    const qint32 *v = std::get_if<qint32>(&_v);
    return v ? *v : 0;
}

qint64 TlValue::to_long() const {
    if (const qint64 *v = std::get_if<qint64>(&_v))
        return *v;
    return to_int();
}

// Falls back through to_long() to to_int(), so an int 7 reads as 7.0 and a string as 0.0.
double TlValue::to_double() const {
    if (const double *v = std::get_if<double>(&_v))
        return *v;
    return double(to_long());
}

QByteArray TlValue::to_bytes() const {
    if (const QByteArray *v = std::get_if<QByteArray>(&_v))
        return *v;
    if (const QString *v = std::get_if<QString>(&_v))
        return v->toUtf8();
    if (const Int128 *v = std::get_if<Int128>(&_v))
        return v->raw;
    if (const Int256 *v = std::get_if<Int256>(&_v))
        return v->raw;
    return {};
}

QString TlValue::to_string() const {
    if (const QString *v = std::get_if<QString>(&_v))
        return *v;
    if (const QByteArray *v = std::get_if<QByteArray>(&_v))
        return QString::fromUtf8(*v);
    return {};
}

TlObject TlValue::to_object() const {
    if (const TlObject *v = std::get_if<TlObject>(&_v))
        return *v;
    return {};
}

TlVector TlValue::to_vector() const {
    if (const TlVector *v = std::get_if<TlVector>(&_v))
        return *v;
    return {};
}

// Variants are equal when they hold the same alternative and equal contents, so an int 7 differs
// from a long 7.
bool TlValue::operator==(const TlValue &other) const {
    return _v == other._v;
}

QString TlValue::debug_text() const {
    switch (kind()) {
        case Kind::Null:
            return QStringLiteral("null");
        case Kind::Bool:
            return to_bool() ? QStringLiteral("true") : QStringLiteral("false");
        case Kind::Int:
            return QString::number(to_int());
        case Kind::Long:
            return QString::number(to_long()) + QLatin1Char('L');
        case Kind::Double:
            // 17 significant digits are enough to tell any two different doubles apart.
            return QString::number(to_double(), 'g', 17);
        case Kind::Int128:
        case Kind::Int256:
        case Kind::Bytes:
            return QStringLiteral("0x") + QString::fromLatin1(to_bytes().toHex());
        case Kind::String:
            return QLatin1Char('"') + to_string() + QLatin1Char('"');
        case Kind::Vector: {
            QStringList parts;
            for (const TlValue &item : std::get<TlVector>(_v))
                parts.append(item.debug_text());
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        case Kind::Object:
            return std::get<TlObject>(_v).debug_text();
    }
    return {};
}
