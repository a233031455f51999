/*
 * Implements a TL object as a pointer to its constructor plus a list of values in the order of the
 * constructor's parameters. Access by name goes through _checked_index, which rejects null
 * objects, unknown names and flag words, and set then has coerce convert or reject the value
 * before it is stored. Access by index skips the name and type checks. A null object has no data
 * block at all, and the simple queries answer empty, zero or false for it.
 */
#include "telegram/tl/tl_object.h"

#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_schema.h"
#include "telegram/tl/tl_value.h"

#include <QStringList>
#include <limits>

struct TlObject::Data : QSharedData {
    // Not owned: nothing here deletes it, so the constructor description has to outlive every
    // object that refers to it.
    const TlConstructor *ctor = nullptr;
    // One slot for each parameter, flag words included, so an index into ctor->params is also
    // valid here. A null value marks an empty field.
    QList<TlValue> values;
};

namespace {

using Kind = TlValue::Kind;
using TypeKind = TlTypeRef::Kind;

// value_at returns a reference, so its fallback has to be an object that outlives the call.
const TlValue &null_value() {
    static const TlValue value;
    return value;
}

QString kind_name(Kind kind) {
    // Indexed by the numeric value of the kind, so the order has to follow TlValue::Kind. A new
    // kind needs an entry at the same position.
    static const char *const names[] = {"null",   "bool",  "int",    "long",   "double", "int128",
                                        "int256", "bytes", "string", "vector", "object"};
    return QString::fromLatin1(names[int(kind)]);
}

// Being noreturn lets the cases in coerce end with this call without falling into the next one.
// For objects the message gives the constructor name, which says more than "object".
[[noreturn]] void mismatch(const QString &where, const TlTypeRef &type, const TlValue &value) {
    QString got = kind_name(value.kind());
    if (value.is_object())
        got = QString::fromLatin1(value.to_object().name());
    throw TlFieldError(
        QStringLiteral("%1 is %2, cannot take %3").arg(where, QString::fromLatin1(type.text()), got));
}

// A boxed type accepts any constructor that yields it. A bare type may be named by the constructor
// itself or by its result type. Methods fit neither and pass only where any object is allowed.
bool object_fits(const TlObject &object, const TlTypeRef &type) {
    const TlConstructor *ctor = object.constructor();
    switch (type.kind) {
        case TypeKind::Boxed:
            return !ctor->is_method && ctor->result.name == type.name;
        case TypeKind::Bare:
            return !ctor->is_method && (ctor->name == type.name || ctor->result.name == type.name);
        case TypeKind::Any:
            return true;
        default:
            return false;
    }
}

// Brings a value to the form the codec expects for the type, or throws when it cannot fit.
TlValue coerce(const TlValue &value, const TlTypeRef &type, const QString &where) {
    const Kind kind = value.kind();
    // Null fits every type because it stands for an empty field, so assigning it has the same
    // effect as clear. A missing required field is not noticed here.
    if (kind == Kind::Null)
        return value;
    switch (type.kind) {
        case TypeKind::Flags:
            throw TlFieldError(
                QStringLiteral("%1 is a flag word, computed when the object is written").arg(where));
        case TypeKind::True:
            if (kind != Kind::Bool)
                mismatch(where, type, value);
            // False is stored as null, so a flag set to false and one never set compare equal and
            // are both absent for has().
            return value.to_bool() ? value : TlValue();
        case TypeKind::Bool:
            if (kind != Kind::Bool)
                mismatch(where, type, value);
            return value;
        case TypeKind::Int:
            if (kind == Kind::Int)
                return value;
            // A long is narrowed only when its value survives: 2147483647 becomes an int,
            // 2147483648 is rejected.
            if (kind == Kind::Long && value.to_long() >= std::numeric_limits<qint32>::min() &&
                value.to_long() <= std::numeric_limits<qint32>::max())
                return TlValue(qint32(value.to_long()));
            mismatch(where, type, value);
        case TypeKind::Long:
            if (kind == Kind::Long)
                return value;
            if (kind == Kind::Int)
                return TlValue(qint64(value.to_int()));
            mismatch(where, type, value);
        case TypeKind::Double:
            if (kind == Kind::Double)
                return value;
            // Integers are accepted for a double field, but a double is never turned into an
            // integer.
            if (kind == Kind::Int || kind == Kind::Long)
                return TlValue(value.to_double());
            mismatch(where, type, value);
        case TypeKind::Int128:
        case TypeKind::Int256: {
            const Kind wanted = type.kind == TypeKind::Int128 ? Kind::Int128 : Kind::Int256;
            if (kind == wanted)
                return value;
            // Raw bytes are accepted as a big integer and handed to the factory for the wanted
            // width.
            if (kind == Kind::Bytes)
                return wanted == Kind::Int128 ? TlValue::int128(value.to_bytes())
                                              : TlValue::int256(value.to_bytes());
            mismatch(where, type, value);
        }
        case TypeKind::String:
            if (kind == Kind::String)
                return value;
            // Text and bytes convert into each other, so a caller may supply either for both field
            // types.
            if (kind == Kind::Bytes)
                return TlValue(value.to_string());
            mismatch(where, type, value);
        case TypeKind::Bytes:
            if (kind == Kind::Bytes)
                return value;
            if (kind == Kind::String)
                return TlValue(value.to_bytes());
            mismatch(where, type, value);
        case TypeKind::Vector:
        case TypeKind::BareVector: {
            if (kind != Kind::Vector)
                mismatch(where, type, value);
            TlVector items = value.to_vector();
            const TlTypeRef &element = type.element.first();
            for (qsizetype i = 0; i < items.size(); ++i) {
                const QString item_where = QStringLiteral("%1[%2]").arg(where).arg(i);
                // Checked here because coerce lets null through, and a vector has no way to leave
                // an element out. The text names the position, for example a field path followed
                // by [2].
                if (items[i].is_null())
                    throw TlFieldError(QStringLiteral("%1 is null").arg(item_where));
                TlValue fitted = coerce(items[i], element, item_where);
                if (fitted.kind() != items[i].kind())
                    items[i] = fitted;
            }
            return TlValue(items);
        }
        case TypeKind::Boxed:
        case TypeKind::Bare:
        case TypeKind::Any:
            if (kind != Kind::Object || !object_fits(value.to_object(), type))
                mismatch(where, type, value);
            return value;
        // A generic type has no fixed form to check against, so it ends in the mismatch below.
        case TypeKind::Generic:
            break;
    }
    mismatch(where, type, value);
}

}  // namespace

// Defaulted here instead of in the class because Data is a complete type only in this file, and
// copying or destroying its pointer needs that.
TlObject::TlObject() = default;
TlObject::~TlObject() = default;
TlObject::TlObject(const TlObject &other) = default;
TlObject::TlObject(TlObject &&other) noexcept = default;
TlObject &TlObject::operator=(const TlObject &other) = default;
TlObject &TlObject::operator=(TlObject &&other) noexcept = default;

// A null pointer gives a null object. Otherwise each field starts out empty, required ones
// included.
TlObject::TlObject(const TlConstructor *constructor) {
    if (!constructor)
        return;
    _d = new Data;
    _d->ctor = constructor;
    _d->values.resize(constructor->params.size());
}

TlObject::TlObject(QByteArrayView constructor_name) : TlObject(&TlSchema::instance().get(constructor_name)) {}

// Fields are applied in the order given, so a repeated name keeps the last value. An unknown name
// or unsuitable value throws and no object results.
TlObject::TlObject(QByteArrayView constructor_name, std::initializer_list<TlField> fields)
    : TlObject(constructor_name) {
    for (const TlField &field : fields)
        set(field.name, field.value);
}

bool TlObject::is_null() const {
    return !_d;
}

const TlConstructor *TlObject::constructor() const {
    return _d ? _d->ctor : nullptr;
}

QByteArray TlObject::name() const {
    return _d ? _d->ctor->name : QByteArray();
}

QByteArray TlObject::type() const {
    return _d ? _d->ctor->result.text() : QByteArray();
}

quint32 TlObject::id() const {
    return _d ? _d->ctor->id : 0;
}

bool TlObject::is_method() const {
    return _d && _d->ctor->is_method;
}

bool TlObject::is(QByteArrayView constructor_name) const {
    return _d && _d->ctor->name == constructor_name;
}

QString TlObject::class_name() const {
    return _d ? _d->ctor->class_name : QString();
}

// Common gate for get, set, clear and the typed getters. Flag words are reported as unknown
// fields, since they are computed when the object is written. The returned index is valid for both
// params and values.
int TlObject::_checked_index(QByteArrayView field) const {
    if (!_d)
        throw TlFieldError(QStringLiteral("field %1 of a null TL object").arg(QString::fromUtf8(field)));
    const int index = _d->ctor->index_of(field);
    if (index < 0 || _d->ctor->params[index].is_flag_word())
        throw TlFieldError(QStringLiteral("%1 has no field %2")
                               .arg(QString::fromLatin1(_d->ctor->name), QString::fromUtf8(field)));
    return index;
}

// Unlike get, an unknown field name gives false instead of an error, so this can probe objects of
// differing constructors.
bool TlObject::has(QByteArrayView field) const {
    if (!_d)
        return false;
    const int index = _d->ctor->index_of(field);
    return index >= 0 && !_d->values[index].is_null();
}

TlValue TlObject::get(QByteArrayView field) const {
    return value_at(_checked_index(field));
}

TlObject &TlObject::set(QByteArrayView field, TlValue value) {
    const int index = _checked_index(field);
    const TlParam &param = _d->ctor->params[index];
    const QString where = QString::fromLatin1(_d->ctor->name + '.' + param.name);
    // coerce runs before the assignment, so a rejected value leaves the field as it was.
    _d->values[index] = coerce(value, param.type, where);
    return *this;
}

TlObject &TlObject::clear(QByteArrayView field) {
    const int index = _checked_index(field);
    _d->values[index] = TlValue();
    return *this;
}

namespace {

// Shared by the typed getters, which let null pass and so answer for an empty field with the null
// value's own conversion. Use has() to tell an empty field from one holding that same result.
[[noreturn]] void wrong_kind(const TlObject &object, QByteArrayView field, const char *wanted,
                             const TlValue &v) {
    throw TlFieldError(QStringLiteral("%1.%2 holds %3, read as %4")
                           .arg(QString::fromLatin1(object.name()), QString::fromUtf8(field),
                                kind_name(v.kind()), QString::fromLatin1(wanted)));
}

}  // namespace

bool TlObject::get_bool(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Bool)
        wrong_kind(*this, field, "bool", v);
    return v.to_bool();
}

// A long is refused here even when its value would fit, because set has already narrowed what fits
// an int field.
qint32 TlObject::get_int(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Int)
        wrong_kind(*this, field, "int", v);
    return v.to_int();
}

// An int is accepted as well, since widening loses nothing.
qint64 TlObject::get_long(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Long && v.kind() != Kind::Int)
        wrong_kind(*this, field, "long", v);
    return v.to_long();
}

double TlObject::get_double(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Double)
        wrong_kind(*this, field, "double", v);
    return v.to_double();
}

// Strings and the raw form of 128-bit and 256-bit integers can be read as bytes too.
QByteArray TlObject::get_bytes(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    const Kind k = v.kind();
    if (k != Kind::Null && k != Kind::Bytes && k != Kind::String && k != Kind::Int128 && k != Kind::Int256)
        wrong_kind(*this, field, "bytes", v);
    return v.to_bytes();
}

QString TlObject::get_string(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::String && v.kind() != Kind::Bytes)
        wrong_kind(*this, field, "string", v);
    return v.to_string();
}

TlObject TlObject::get_object(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Object)
        wrong_kind(*this, field, "object", v);
    return v.to_object();
}

TlVector TlObject::get_vector(QByteArrayView field) const {
    const TlValue &v = value_at(_checked_index(field));
    if (!v.is_null() && v.kind() != Kind::Vector)
        wrong_kind(*this, field, "vector", v);
    return v.to_vector();
}

// A null object or an index out of range yields a null value instead of an error. The reference
// points into this object's own list, so do not keep it past a change to the object.
const TlValue &TlObject::value_at(int index) const {
    if (!_d || index < 0 || index >= _d->values.size())
        return null_value();
    return _d->values[index];
}

// Stores the value without coerce and without refusing flag words, so the caller answers for its
// kind. Only the index is checked, and a bad one throws, unlike in value_at.
void TlObject::set_at(int index, TlValue value) {
    if (!_d || index < 0 || index >= _d->values.size())
        throw TlFieldError(QStringLiteral("field index %1 out of range").arg(index));
    _d->values[index] = std::move(value);
}

// Two objects sharing one data block are equal without comparing values, and so are two null
// objects. Otherwise the constructors are compared by address and the values one by one, which
// also descends into nested objects.
bool TlObject::operator==(const TlObject &other) const {
    if (_d == other._d)
        return true;
    if (!_d || !other._d)
        return false;
    return _d->ctor == other._d->ctor && _d->values == other._d->values;
}

// Lists only the fields that hold a value, as name{field=value, field=value}, so an object with
// all fields empty prints as its name and a pair of braces.
QString TlObject::debug_text() const {
    if (!_d)
        return QStringLiteral("null");
    QStringList parts;
    for (int i = 0; i < _d->values.size(); ++i) {
        if (!_d->values[i].is_null())
            parts.append(QString::fromLatin1(_d->ctor->params[i].name) + QLatin1Char('=') +
                         _d->values[i].debug_text());
    }
    return QString::fromLatin1(_d->ctor->name) + QLatin1Char('{') + parts.join(QStringLiteral(", ")) +
           QLatin1Char('}');
}
