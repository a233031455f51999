#pragma once

// Records declared once. A record is a plain struct whose member names are its keys; it lists its
// fields once, in a table, and every conversion is derived from that table: QVariantMap (queued
// signals, SQL rows, payloads), JSON (caches) and the roles of an item model.
//
//   // foo.h
//   struct FooRow {
//       qint64 id = 0;
//       QString title;
//       bool pinned = false;
//       std::optional<QString> photo;
//       RECORD_CONVERSIONS(FooRow)   // fields(), to_map(), from_map(), to_json(), from_json()
//   };
//   // foo.cpp
//   const RecordFields<FooRow> &FooRow::fields() {
//       using R = FooRow;
//       static const RecordFields<R> table{RECORD_FIELD(id), RECORD_FIELD(title), RECORD_FIELD(pinned),
//                                          RECORD_FIELD(photo)};
//       return table;
//   }
//
// How a member is written and read is decided by its type (RecordValue<T>, specialise it for a new
// type):
//   QString              as is; null reads as ''
//   qint64, int          as is; numbers, numeric text; anything else keeps the default
//   double               as is; anything not a number keeps the default
//   bool                 written as 1/0 (the database's form); read from booleans, numbers and
//                        "1"/"true"/"yes"/"on"
//   QStringList, QVariant, QVariantMap, QVariantList   as is
//   std::optional<T>     empty as null; null reads as empty
//   QList<T>             a list of T's values
//   another record       its map
// Reading starts from a default-constructed record: an absent key keeps the member's default, so a
// default such as `bool enabled = true;` is also the record's reading rule.
//
// A field with a real rule says only that rule: RECORD_FIELD(member, RecordFieldOption::OmitWhenEmpty)
// leaves an empty value out of the map; record_constant("id", 1) writes a fixed key and reads nothing;
// record_computed(key, getter, setter) takes two functions.

#include "core/record_values.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

template <typename R>
class RecordFields;

// A record: a type that lists its fields.
template <typename R>
concept TabulatedRecord = requires {
    { R::fields() } -> std::same_as<const RecordFields<R> &>;
};

// How one member type goes into and comes back from a QVariant. `from` gets the value found under
// the member's key (present, possibly null) and the member's current value (its default).
template <typename T>
struct RecordValue;

template <>
struct RecordValue<QString> {
    static QVariant to(const QString &value) { return value; }
    static QString from(const QVariant &value, const QString &) {
        return value.isNull() ? QString() : value.toString();
    }
    static bool empty(const QString &value) { return value.isEmpty(); }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct RecordValue<T> {
    static QVariant to(T value) { return QVariant::fromValue(value); }
    static T from(const QVariant &value, T current) {
        return static_cast<T>(record_values::integer(value, static_cast<qint64>(current)));
    }
    static bool empty(T value) { return value == 0; }
};

template <>
struct RecordValue<bool> {
    static QVariant to(bool value) { return value ? 1 : 0; }
    static bool from(const QVariant &value, bool current) { return record_values::flag(value, current); }
    static bool empty(bool value) { return !value; }
};

template <>
struct RecordValue<double> {
    static QVariant to(double value) { return value; }
    static double from(const QVariant &value, double current) {
        if (value.isNull() || !value.isValid())
            return current;
        bool ok = false;
        const double number = value.toDouble(&ok);
        return ok ? number : current;
    }
    static bool empty(double value) { return value == 0.0; }
};

// Values carried unchanged.
template <typename T>
requires(std::is_same_v<T, QStringList> || std::is_same_v<T, QVariant> || std::is_same_v<T, QVariantMap> ||
         std::is_same_v<T, QVariantList>) struct RecordValue<T> {
    static QVariant to(const T &value) { return QVariant::fromValue(value); }
    static T from(const QVariant &value, const T &) {
        if constexpr (std::is_same_v<T, QVariant>)
            return value;
        else if constexpr (std::is_same_v<T, QStringList>)
            return value.toStringList();
        else if constexpr (std::is_same_v<T, QVariantMap>)
            return value.toMap();
        else
            return value.toList();
    }
    static bool empty(const T &value) {
        if constexpr (std::is_same_v<T, QVariant>)
            return value.isNull();
        else
            return value.isEmpty();
    }
};

template <typename T>
struct RecordValue<std::optional<T>> {
    static QVariant to(const std::optional<T> &value) {
        return value ? RecordValue<T>::to(*value) : QVariant::fromValue(nullptr);
    }
    static std::optional<T> from(const QVariant &value, const std::optional<T> &) {
        if (value.isNull() || !value.isValid())
            return std::nullopt;
        return RecordValue<T>::from(value, T{});
    }
    static bool empty(const std::optional<T> &value) { return !value.has_value(); }
};

template <TabulatedRecord T>
struct RecordValue<T> {
    static QVariant to(const T &value) { return T::fields().to_map(value); }
    static T from(const QVariant &value, const T &) { return T::fields().from_map(value.toMap()); }
    static bool empty(const T &) { return false; }
};

template <typename T>
requires(!std::is_same_v<QList<T>, QStringList> &&
         !std::is_same_v<QList<T>, QVariantList>) struct RecordValue<QList<T>> {
    static QVariant to(const QList<T> &values) {
        QVariantList out;
        out.reserve(values.size());
        for (const T &value : values)
            out.append(RecordValue<T>::to(value));
        return out;
    }
    static QList<T> from(const QVariant &value, const QList<T> &) {
        QList<T> out;
        const QVariantList items = value.toList();
        out.reserve(items.size());
        for (const QVariant &item : items)
            out.append(RecordValue<T>::from(item, T{}));
        return out;
    }
    static bool empty(const QList<T> &values) { return values.isEmpty(); }
};

enum class RecordFieldOption { None, OmitWhenEmpty };

// One key of a record: how to write it (an invalid QVariant leaves the key out) and how to read it
// back (absent for keys that are only written).
template <typename R>
struct RecordField {
    QString key;
    std::function<QVariant(const R &)> write;
    std::function<void(R &, const QVariant &)> read;
};

template <typename R, typename T>
RecordField<R> record_field(const char *key, T R::*member,
                            RecordFieldOption option = RecordFieldOption::None) {
    RecordField<R> field;
    field.key = QString::fromLatin1(key);
    field.write = [member, option](const R &record) {
        const T &value = record.*member;
        if (option == RecordFieldOption::OmitWhenEmpty && RecordValue<T>::empty(value))
            return QVariant();
        return RecordValue<T>::to(value);
    };
    field.read = [member](R &record, const QVariant &value) {
        record.*member = RecordValue<T>::from(value, record.*member);
    };
    return field;
}

// A key written with a fixed value and ignored on reading (a table's constant row id).
template <typename R>
RecordField<R> record_constant(const char *key, QVariant value) {
    RecordField<R> field;
    field.key = QString::fromLatin1(key);
    field.write = [value](const R &) { return value; };
    return field;
}

// A key with its own rule; `read` may be empty for a key that is only written.
template <typename R>
RecordField<R> record_computed(const char *key, std::function<QVariant(const R &)> write,
                               std::function<void(R &, const QVariant &)> read = {}) {
    return RecordField<R>{QString::fromLatin1(key), std::move(write), std::move(read)};
}

// The key is the member's name: inside fields(), with `using R = TheRecord;`.
#define RECORD_FIELD(member, ...) record_field<R>(#member, &R::member __VA_OPT__(, ) __VA_ARGS__)

// The field table of record R and the conversions it gives.
template <typename R>
class RecordFields {
public:
    RecordFields(std::initializer_list<RecordField<R>> fields) : _fields(fields) {
        for (qsizetype i = 0; i < _fields.size(); ++i)
            _index.insert(_fields[i].key, i);
    }

    const QList<RecordField<R>> &fields() const { return _fields; }
    QStringList keys() const {
        QStringList out;
        for (const auto &field : _fields)
            out.append(field.key);
        return out;
    }
    // -1 when the record has no such key.
    qsizetype index_of(const QString &key) const { return _index.value(key, -1); }

    QVariantMap to_map(const R &record) const {
        QVariantMap map;
        for (const auto &field : _fields) {
            QVariant value = field.write(record);
            if (value.isValid())
                map.insert(field.key, std::move(value));
        }
        return map;
    }

    R from_map(const QVariantMap &map) const {
        R record{};
        for (const auto &field : _fields) {
            if (!field.read)
                continue;
            auto found = map.constFind(field.key);
            if (found != map.constEnd())
                field.read(record, found.value());
        }
        return record;
    }

    QJsonObject to_json(const R &record) const { return QJsonObject::fromVariantMap(to_map(record)); }
    R from_json(const QJsonObject &object) const { return from_map(object.toVariantMap()); }

    // Item model roles: the field at index i is role first_role + i, named by its key.
    QHash<int, QByteArray> role_names(int first_role) const {
        QHash<int, QByteArray> names;
        for (qsizetype i = 0; i < _fields.size(); ++i)
            names.insert(first_role + int(i), _fields[i].key.toUtf8());
        return names;
    }
    // The value of role `role` (see role_names); invalid for a role outside the record.
    QVariant role_value(const R &record, int role, int first_role) const {
        const qsizetype i = qsizetype(role) - first_role;
        if (i < 0 || i >= _fields.size())
            return {};
        return _fields[i].write(record);
    }
    // The value of one key; invalid when the record has no such key (or leaves it out).
    QVariant value(const R &record, const QString &key) const {
        const qsizetype i = index_of(key);
        return i < 0 ? QVariant() : _fields[i].write(record);
    }

private:
    QList<RecordField<R>> _fields;
    QHash<QString, qsizetype> _index;
};

// Declares the field table and the conversions inside a record's body.
#define RECORD_CONVERSIONS(Type)                       \
    static const RecordFields<Type> &fields();         \
    QVariantMap to_map() const {                       \
        return fields().to_map(*this);                 \
    }                                                  \
    static Type from_map(const QVariantMap &map) {     \
        return fields().from_map(map);                 \
    }                                                  \
    QJsonObject to_json() const {                      \
        return fields().to_json(*this);                \
    }                                                  \
    static Type from_json(const QJsonObject &object) { \
        return fields().from_json(object);             \
    }
