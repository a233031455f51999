#pragma once

#include "telegram/tl/tl_object.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <cstddef>
#include <variant>

// One TL value: null, bool, int32, int64, double, int128/int256 (raw bytes), bytes, text, a vector of
// values or a nested object. Small (a tag and one shared payload), implicitly shared, cheap to copy.
// Any thread, with the same rules as TlObject. Vectors are built as TlVector{a, b}: there is
// deliberately no initializer-list constructor, so TlValue{other} stays a copy.
class TlValue {
public:
    enum class Kind { Null, Bool, Int, Long, Double, Int128, Int256, Bytes, String, Vector, Object };

    TlValue() = default;
    TlValue(std::nullptr_t) {}
    TlValue(bool value) : _v(value) {}
    TlValue(int value) : _v(qint32(value)) {}
    TlValue(long value) : _v(qint64(value)) {}
    TlValue(long long value) : _v(qint64(value)) {}
    TlValue(double value) : _v(value) {}
    // Text (UTF-8 literal) and QString are TL strings; QByteArray is TL bytes.
    TlValue(const char *utf8) : _v(QString::fromUtf8(utf8)) {}
    TlValue(const QString &text) : _v(text) {}
    TlValue(const QByteArray &bytes) : _v(bytes) {}
    TlValue(const TlObject &object);
    TlValue(const TlVector &vector) : _v(vector) {}

    // int128 / int256 as their raw little-endian bytes; sizes other than 16 / 32 throw TlFieldError.
    static TlValue int128(const QByteArray &raw);
    static TlValue int256(const QByteArray &raw);
    static TlValue bytes(const QByteArray &bytes) { return TlValue(bytes); }
    static TlValue text(const QString &text) { return TlValue(text); }

    Kind kind() const;
    bool is_null() const { return _v.index() == 0; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_vector() const { return kind() == Kind::Vector; }

    // Lenient reads: a value of another kind gives the default (false, 0, "", null object, empty list),
    // except that to_long reads Int, to_double reads Int and Long, to_bytes reads String (UTF-8),
    // Int128 and Int256, and to_string reads Bytes (UTF-8, bad sequences replaced).
    bool to_bool() const;
    qint32 to_int() const;
    qint64 to_long() const;
    double to_double() const;
    QByteArray to_bytes() const;
    QString to_string() const;
    TlObject to_object() const;
    TlVector to_vector() const;

    bool operator==(const TlValue &other) const;
    bool operator!=(const TlValue &other) const { return !(*this == other); }

    QString debug_text() const;

private:
    struct Int128 {
        QByteArray raw;
        bool operator==(const Int128 &) const = default;
    };
    struct Int256 {
        QByteArray raw;
        bool operator==(const Int256 &) const = default;
    };
    // The alternatives' order matches Kind.
    std::variant<std::monostate, bool, qint32, qint64, double, Int128, Int256, QByteArray, QString, TlVector,
                 TlObject>
        _v;
};

// One field of a builder list: TlObject("message", {{"id", 7}, {"message", "hi"}}).
struct TlField {
    QByteArrayView name;
    TlValue value;
};

Q_DECLARE_METATYPE(TlValue)
Q_DECLARE_METATYPE(TlObject)
