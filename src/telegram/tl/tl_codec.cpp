/*
 * Converts TL values to and from their binary form, led by the schema's type descriptions.
 * Encoding walks an object's parameters in declared order, works out the flag words from which
 * fields are set, and refuses values that do not fit their type. Decoding is done by a recursive
 * Decoder over a TlReader, which picks constructors by id, limits nesting and opens gzip_packed
 * content with a second Decoder. The public functions at the end wrap these two halves; those for
 * results first find the answer's type from the request, because the bytes alone do not always
 * tell it. Faulty values and input are reported as TlEncodeError and TlDecodeError.
 */
#include "telegram/tl/tl_codec.h"

#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_reader.h"
#include "telegram/tl/tl_writer.h"

#include <QVarLengthArray>
#include <algorithm>

namespace {

using TypeKind = TlTypeRef::Kind;
using Kind = TlValue::Kind;

// Values of the kinds Vector and Bool, and gzip_packed wrappers, are recognised by these ids
// directly and not through the schema.
constexpr quint32 kVectorId = 0x1cb5c415;
constexpr quint32 kBoolTrueId = 0x997275b5;
constexpr quint32 kBoolFalseId = 0xbc799737;
constexpr quint32 kGzipPackedId = 0x3072cfa1;

// Pads to eight digits, so 255 gives 0x000000ff.
QString hex_id(quint32 id) {
    return QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
}

QString type_text(const TlTypeRef &type) {
    return QString::fromLatin1(type.text());
}

// --- Encoding ----------------------------------------------------------------------------------------

void write_object_fields(TlWriter &w, const TlObject &object);

// Names the value being written, for error texts only; built lazily because encoding is hot.
struct Where {
    // Null for a value written on its own, which error texts then call "value". When it is set,
    // param must be a valid index into its params.
    const TlConstructor *ctor = nullptr;
    int param = -1;
    // Index in the vector being written, or -1 outside one. In nested vectors only the innermost
    // index is kept.
    qsizetype item = -1;

    QString text() const {
        QString out =
            ctor ? QString::fromLatin1(ctor->name + '.' + ctor->params[param].name) : QStringLiteral("value");
        if (item >= 0)
            out += QLatin1Char('[') + QString::number(item) + QLatin1Char(']');
        return out;
    }
};

[[noreturn]] void encode_mismatch(const Where &where, const TlTypeRef &type, const TlValue &value) {
    throw TlEncodeError(
        QStringLiteral("cannot write %1 as %2: %3").arg(where.text(), type_text(type), value.debug_text()));
}

// Writes one value as the given type, or throws if its kind does not fit. Nothing is rolled back
// on a throw: bytes written before it stay in the writer, so the caller must discard them.
void write_value(TlWriter &w, const TlValue &value, const TlTypeRef &type, const Where &where) {
    const Kind kind = value.kind();
    // An empty value is accepted for True alone, since that type takes no bytes.
    if (kind == Kind::Null && type.kind != TypeKind::True)
        throw TlEncodeError(
            QStringLiteral("%1 (%2) is required but empty").arg(where.text(), type_text(type)));
    switch (type.kind) {
        case TypeKind::Int:
            if (kind == Kind::Int) {
                w.write_int32(value.to_int());
                return;
            }
            // A Long is accepted for an int field if it survives the trip through 32 bits:
            // 2147483647 does, while 2147483648 turns into -2147483648, differs, and ends as a
            // mismatch.
            if (kind == Kind::Long && qint64(qint32(value.to_long())) == value.to_long()) {
                w.write_int32(qint32(value.to_long()));
                return;
            }
            break;
        case TypeKind::Long:
            // Widening an Int loses nothing, so no range check is needed here.
            if (kind == Kind::Long || kind == Kind::Int) {
                w.write_int64(value.to_long());
                return;
            }
            break;
        case TypeKind::Double:
            if (kind == Kind::Double || kind == Kind::Int || kind == Kind::Long) {
                w.write_double(value.to_double());
                return;
            }
            break;
        case TypeKind::Int128:
        case TypeKind::Int256: {
            const qsizetype size = type.kind == TypeKind::Int128 ? 16 : 32;
            const QByteArray raw = value.to_bytes();
            // Plain Bytes are accepted as well, provided the length is exactly 16 or 32; these
            // types carry no length on the wire, so a wrong size would shift everything after it.
            if ((kind == Kind::Int128 || kind == Kind::Int256 || kind == Kind::Bytes) && raw.size() == size) {
                w.write_raw(raw);
                return;
            }
            break;
        }
        case TypeKind::String:
        // Strings and bytes have the same wire form, so either kind fits either type.
        case TypeKind::Bytes:
            if (kind == Kind::String || kind == Kind::Bytes) {
                w.write_bytes(value.to_bytes());
                return;
            }
            break;
        case TypeKind::Bool:
            if (kind == Kind::Bool) {
                w.write_uint32(value.to_bool() ? kBoolTrueId : kBoolFalseId);
                return;
            }
            break;
        case TypeKind::True:
            return;
        case TypeKind::Vector:
        case TypeKind::BareVector: {
            if (kind != Kind::Vector)
                break;
            const TlVector items = value.to_vector();
            // A bare vector leaves out the id and begins with the count. An empty boxed vector is
            // thus 8 bytes, an empty bare one 4.
            if (type.kind == TypeKind::Vector)
                w.write_uint32(kVectorId);
            w.write_int32(qint32(items.size()));
            const TlTypeRef &element = type.element.first();
            // A copy, so the caller's position stays as it was while the index moves on.
            Where item = where;
            for (qsizetype i = 0; i < items.size(); ++i) {
                item.item = i;
                write_value(w, items[i], element, item);
            }
            return;
        }
        case TypeKind::Boxed:
        case TypeKind::Bare:
        case TypeKind::Any: {
            if (kind != Kind::Object)
                break;
            const TlObject object = value.to_object();
            const TlConstructor *ctor = object.constructor();
            // Any takes every object, methods included, which lets one call carry another. The
            // other kinds refuse methods and compare the result type's name; a Bare type may also
            // name the constructor itself.
            const bool fits =
                type.kind == TypeKind::Any ||
                (!ctor->is_method && (ctor->result.name == type.name ||
                                      (type.kind == TypeKind::Bare && ctor->name == type.name)));
            if (!fits)
                break;
            // A bare object has no id on the wire; the reader must know the constructor from the
            // schema.
            if (type.kind != TypeKind::Bare)
                w.write_uint32(ctor->id);
            write_object_fields(w, object);
            return;
        }
        case TypeKind::Flags:
        case TypeKind::Generic:
            break;
    }
    encode_mismatch(where, type, value);
}

void write_object_fields(TlWriter &w, const TlObject &object) {
    const TlConstructor &ctor = *object.constructor();
    const int count = int(ctor.params.size());
    // Flag words first: a word must be written before the fields it guards, and its bits come from them.
    QVarLengthArray<quint32, 4> words(count, 0);
    for (int i = 0; i < count; ++i) {
        const TlParam &param = ctor.params[i];
        // Being non-null is what counts as set, so a stored 0 or empty string is still sent. A
        // field on bit 3 adds 0x8 to its word.
        if (param.is_optional() && !object.value_at(i).is_null())
            words[param.flag_word] |= 1u << param.flag_bit;
    }
    for (int i = 0; i < count; ++i) {
        const TlParam &param = ctor.params[i];
        if (param.is_flag_word()) {
            w.write_uint32(words[i]);
            continue;
        }
        // A true flag is carried entirely by its bit in the flag word and has no bytes of its own.
        if (param.is_true_flag())
            continue;
        const TlValue &value = object.value_at(i);
        if (param.is_optional() && !(words[param.flag_word] & (1u << param.flag_bit)))
            continue;
        const Where where{&ctor, i, -1};
        // Several fields can share one bit. If one is set and another is null, the reader would
        // expect both, so the null one is an error and is not skipped.
        if (param.is_optional() && value.is_null())
            throw TlEncodeError(
                QStringLiteral("%1 shares its flag with a field that is set, so it must be set too")
                    .arg(where.text()));
        write_value(w, value, param.type, where);
    }
}

// --- Decoding ----------------------------------------------------------------------------------------

qsizetype min_wire_size(const TlTypeRef &type, int depth = 0) {
    // Gives a lower bound on the bytes one value takes, for the count check in vector_body. It may
    // be too low, which only loosens that check, but a result that is too high would refuse valid
    // input.
    switch (type.kind) {
        case TypeKind::Int:
            return 4;
        case TypeKind::Long:
        case TypeKind::Double:
            return 8;
        case TypeKind::Int128:
            return 16;
        case TypeKind::Int256:
            return 32;
        // A string or bytes value takes at least 4 bytes even when empty, because its length byte
        // is padded to a multiple of four. For the boxed kinds the 4 bytes are the id, for a bare
        // vector the count.
        case TypeKind::String:
        case TypeKind::Bytes:
        case TypeKind::Bool:
        case TypeKind::Boxed:
        case TypeKind::Any:
        case TypeKind::BareVector:
        case TypeKind::Flags:
            return 4;
        // The id and the count, 4 bytes each.
        case TypeKind::Vector:
            return 8;
        case TypeKind::True:
        case TypeKind::Generic:
            return 0;
        case TypeKind::Bare: {
            const TlSchema &schema = TlSchema::instance();
            const TlConstructor *ctor = schema.find(type.name);
            if (!ctor || ctor->is_method) {
                const auto ctors = schema.constructors_of(type.name);
                ctor = ctors.isEmpty() ? nullptr : ctors.first();
            }
            // The depth limit ends the recursion for types that contain themselves; 0 is still a
            // valid lower bound.
            if (!ctor || depth > 8)
                return 0;
            qsizetype size = 0;
            for (const TlParam &param : ctor->params) {
                // Optional fields may be absent, so they add nothing: a constructor with an int, a
                // long and an optional string counts as 12.
                if (!param.is_optional())
                    size += min_wire_size(param.type, depth + 1);
            }
            return size;
        }
    }
    return 0;
}

// Reads values from one TlReader, moving it forward as it goes. value picks the reading by type,
// boxed and object read an id first, and fields reads the parameters of a known constructor and
// calls value again for each. Packed content gets a new Decoder over the unpacked bytes, which
// carries the depth on and is marked as being inside gzip.
class Decoder {
public:
    Decoder(TlReader &reader, int depth, bool inside_gzip)
        : _r(reader), _depth(depth), _inside_gzip(inside_gzip), _schema(TlSchema::instance()) {}

    TlValue value(const TlTypeRef &type) {
        switch (type.kind) {
            case TypeKind::Int:
                return TlValue(_r.read_int32());
            case TypeKind::Long:
                return TlValue(_r.read_int64());
            case TypeKind::Double:
                return TlValue(_r.read_double());
            case TypeKind::Int128:
                return TlValue::int128(_r.read_raw(16));
            case TypeKind::Int256:
                return TlValue::int256(_r.read_raw(32));
            case TypeKind::String:
                // Invalid UTF-8 is replaced during this conversion, so data that must come back
                // byte for byte needs the Bytes type.
                return TlValue(QString::fromUtf8(_r.read_bytes()));
            case TypeKind::Bytes:
                return TlValue(_r.read_bytes());
            case TypeKind::True:
                // Takes no bytes: fields gets here only when the flag bit is set, so the value is
                // true.
                return TlValue(true);
            case TypeKind::Bool:
            case TypeKind::Vector:
            case TypeKind::Boxed:
            case TypeKind::Any:
                return boxed(type);
            case TypeKind::BareVector:
                return vector_body(type.element.first());
            case TypeKind::Bare:
                return bare(type);
            case TypeKind::Flags:
            case TypeKind::Generic:
                break;
        }
        // Flag words are read by fields itself, and a Generic type has no layout of its own.
        throw TlDecodeError(QStringLiteral("TL type %1 cannot be read on its own").arg(type_text(type)));
    }

    // A boxed value: reads the id, unpacks gzip_packed, checks the constructor against the type.
    TlValue boxed(const TlTypeRef &type) {
        const qsizetype at = _r.position();
        const quint32 id = _r.read_uint32();
        // Tested before the type, so packed data may stand in for any value read through here.
        if (id == kGzipPackedId)
            return gzip_packed(type);
        switch (type.kind) {
            case TypeKind::Bool:
                if (id == kBoolTrueId)
                    return TlValue(true);
                if (id == kBoolFalseId)
                    return TlValue(false);
                break;
            case TypeKind::Vector:
                if (id == kVectorId)
                    return vector_body(type.element.first());
                break;
            case TypeKind::Boxed: {
                const TlConstructor *ctor = _schema.constructor_by_id(id);
                if (ctor && ctor->result.name == type.name)
                    return TlValue(fields(ctor));
                // A known constructor of the wrong type gets its own message, which tells a
                // misplaced value apart from an id missing from the schema.
                if (ctor)
                    throw TlDecodeError(QStringLiteral("TL input: %1 at offset %2 is not a %3")
                                            .arg(QString::fromLatin1(ctor->name))
                                            .arg(at)
                                            .arg(type_text(type)));
                break;
            }
            case TypeKind::Any: {
                // Methods are tried first, since an Any parameter can hold a wrapped method call;
                // plain constructors are the fallback.
                const TlConstructor *ctor = _schema.method_by_id(id);
                if (!ctor)
                    ctor = _schema.constructor_by_id(id);
                if (ctor)
                    return TlValue(fields(ctor));
                break;
            }
            default:
                break;
        }
        throw TlDecodeError(
            QStringLiteral("TL input: unknown constructor id %1 at offset %2 where %3 was expected")
                .arg(hex_id(id))
                .arg(at)
                .arg(type_text(type)));
    }

    // Reads a top-level object with no expected type. With methods set, only method ids are
    // accepted and gzip_packed is not unpacked, so a request packed as a whole is refused as an
    // unknown method.
    TlObject object(bool methods) {
        const qsizetype at = _r.position();
        const quint32 id = _r.read_uint32();
        if (id == kGzipPackedId && !methods) {
            const QByteArray inner = unpack();
            TlReader reader(inner);
            Decoder decoder(reader, _depth + 1, true);
            TlObject result = decoder.object(false);
            // The unpacked bytes must hold exactly one object; leftovers are an error even when
            // the outer data is fine.
            decoder.expect_end();
            return result;
        }
        const TlConstructor *ctor = methods ? _schema.method_by_id(id) : _schema.constructor_by_id(id);
        if (!ctor)
            throw TlDecodeError(QStringLiteral("TL input: unknown %1 id %2 at offset %3")
                                    .arg(methods ? QStringLiteral("method") : QStringLiteral("constructor"))
                                    .arg(hex_id(id))
                                    .arg(at));
        return fields(ctor);
    }

    // Reads the parameters in declared order, with the id already consumed or, for bare types,
    // absent.
    TlObject fields(const TlConstructor *ctor) {
        Nesting nesting(*this);
        TlObject object(ctor);
        const int count = int(ctor->params.size());
        // Uses the same indexing as write_object_fields. A flag word has to come before the fields
        // it guards; until it is read its slot is 0 and they would count as absent.
        QVarLengthArray<quint32, 4> words(count, 0);
        for (int i = 0; i < count; ++i) {
            const TlParam &param = ctor->params[i];
            if (param.is_flag_word()) {
                words[i] = _r.read_uint32();
                continue;
            }
            // A word of 0x5 has bits 0 and 2 set, so fields on those bits are read and one on bit
            // 1 is skipped without consuming input.
            if (param.is_optional() && !(words[param.flag_word] & (1u << param.flag_bit)))
                continue;
            object.set_at(i, value(param.type));
        }
        return object;
    }

    // The parse functions and the gzip paths call this; the tl_read functions do not, so their
    // callers can go on reading after the value.
    void expect_end() const {
        if (!_r.at_end())
            throw TlDecodeError(QStringLiteral("TL input: %1 unexpected bytes after the value at offset %2")
                                    .arg(_r.remaining())
                                    .arg(_r.position()));
    }

private:
    // Counts one level for as long as it lives, so the count drops again on each way out of a
    // scope. The limit keeps deeply nested input from using up the stack, as each level is a
    // recursive call.
    struct Nesting {
        explicit Nesting(Decoder &d) : _d(d) {
            if (++_d._depth > tl_max_depth)
                throw TlDecodeError(QStringLiteral("TL input nests deeper than %1 levels").arg(tl_max_depth));
        }
        ~Nesting() { --_d._depth; }
        Decoder &_d;
    };

    TlValue vector_body(const TlTypeRef &element) {
        Nesting nesting(*this);
        const qsizetype at = _r.position();
        const qint32 count = _r.read_int32();
        // At least 1, because some types have a minimum of 0 and the next line divides by it.
        const qsizetype min_size = std::max<qsizetype>(1, min_wire_size(element));
        // Refuses an impossible count before memory is reserved for it. For ints with 40 bytes
        // left, 10 items pass and 11 fail. Dividing the remaining bytes avoids the overflow that
        // multiplying a huge count could cause.
        if (count < 0 || qsizetype(count) > _r.remaining() / min_size)
            throw TlDecodeError(
                QStringLiteral("TL input: vector of %1 items at offset %2 cannot fit in %3 bytes")
                    .arg(count)
                    .arg(at)
                    .arg(_r.remaining()));
        TlVector items;
        items.reserve(count);
        for (qint32 i = 0; i < count; ++i)
            items.append(value(element));
        return TlValue(items);
    }

    // The name may be that of a constructor or of a type. With no id on the wire to choose by, a
    // type qualifies only if it has exactly one constructor.
    TlValue bare(const TlTypeRef &type) {
        const TlConstructor *ctor = _schema.find(type.name);
        if (!ctor || ctor->is_method) {
            const auto ctors = _schema.constructors_of(type.name);
            ctor = ctors.size() == 1 ? ctors.first() : nullptr;
        }
        if (!ctor)
            throw TlDecodeError(QStringLiteral("TL bare type %1 is not declared").arg(type_text(type)));
        return TlValue(fields(ctor));
    }

    // Allows a single layer of packing. The mark holds for everything the inner Decoder reads, so
    // a packed value deep inside packed content is refused too, which keeps small input from
    // unfolding again and again.
    QByteArray unpack() {
        if (_inside_gzip)
            throw TlDecodeError(QStringLiteral("TL input: gzip_packed inside gzip_packed"));
        return tl_gunzip(_r.read_bytes());
    }

    // The expected type is passed on, so packed content faces the same type check as plain
    // content. Depth goes up by one, which makes packing count towards the nesting limit.
    TlValue gzip_packed(const TlTypeRef &type) {
        const QByteArray inner = unpack();
        TlReader reader(inner);
        Decoder decoder(reader, _depth + 1, true);
        TlValue result = decoder.boxed(type);
        decoder.expect_end();
        return result;
    }

    TlReader &_r;
    int _depth;
    bool _inside_gzip;
    const TlSchema &_schema;
};

}  // namespace

// --- Public entry points -----------------------------------------------------------------------------

void tl_write_object(TlWriter &writer, const TlObject &object) {
    // Must come first: write_object_fields dereferences the constructor without a check.
    if (object.is_null())
        throw TlEncodeError(QStringLiteral("cannot write a null TL object"));
    writer.write_uint32(object.id());
    write_object_fields(writer, object);
}

// Takes the type from the caller, and the empty Where makes errors speak of "value" and not of a
// field.
void tl_write_value(TlWriter &writer, const TlValue &value, const TlTypeRef &type) {
    write_value(writer, value, type, Where{});
}

// Writes into a local writer, so a failed encoding leaves no partial bytes with the caller.
QByteArray tl_serialize(const TlObject &object) {
    TlWriter writer(256);
    tl_write_object(writer, object);
    return writer.take();
}

QByteArray tl_serialize(const TlValue &value, const TlTypeRef &type) {
    TlWriter writer(256);
    tl_write_value(writer, value, type);
    return writer.take();
}

// Follows wrapper calls down to the one that fixes the answer's type. For invokeWithLayer around
// initConnection around help.getConfig, the first two have a Generic result, so the loop steps
// into their query parameter twice and returns Config from the third.
TlTypeRef tl_result_type(const TlObject &request) {
    TlObject current = request;
    for (int level = 0; level < tl_max_depth; ++level) {
        // Also catches a wrapper whose inner call was not found or not set, as current is then
        // null.
        if (current.is_null() || !current.is_method())
            throw TlEncodeError(QStringLiteral("%1 is not a method call").arg(current.debug_text()));
        const TlConstructor &ctor = *current.constructor();
        if (ctor.result.kind != TypeKind::Generic)
            return ctor.result;
        TlObject inner;
        for (int i = 0; i < ctor.params.size(); ++i) {
            // The wrapped call is the Any parameter whose type variable has the same name as the
            // method's result.
            if (ctor.params[i].type.kind == TypeKind::Any && ctor.params[i].type.name == ctor.result.name)
                inner = current.value_at(i).to_object();
        }
        current = inner;
    }
    throw TlEncodeError(QStringLiteral("method calls nest too deep"));
}

// Takes the request because the answer alone may not show its type: a vector value, for example,
// does not name its element type.
QByteArray tl_serialize_result(const TlObject &request, const TlValue &answer) {
    return tl_serialize(answer, tl_result_type(request));
}

// Leaves the reader just after the value, so several values can be read in a row. Each call starts
// again at depth 0.
TlValue tl_read_value(TlReader &reader, const TlTypeRef &type) {
    Decoder decoder(reader, 0, false);
    return decoder.value(type);
}

TlObject tl_read_object(TlReader &reader) {
    Decoder decoder(reader, 0, false);
    return decoder.object(false);
}

// Expects a constructor, possibly packed, that fills the data exactly; a method id is refused as
// unknown.
TlObject tl_parse_object(QByteArrayView data) {
    TlReader reader(data);
    Decoder decoder(reader, 0, false);
    TlObject object = decoder.object(false);
    decoder.expect_end();
    return object;
}

// The counterpart for method calls: the outermost id must be a method, while values inside it may
// still be packed.
TlObject tl_parse_request(QByteArrayView data) {
    TlReader reader(data);
    Decoder decoder(reader, 0, false);
    TlObject object = decoder.object(true);
    decoder.expect_end();
    return object;
}

// For data whose type the caller knows, including vectors and simple values that tl_parse_object
// cannot read.
TlValue tl_parse_value(QByteArrayView data, const TlTypeRef &type) {
    TlReader reader(data);
    Decoder decoder(reader, 0, false);
    TlValue value = decoder.value(type);
    decoder.expect_end();
    return value;
}

// Mirrors tl_serialize_result: both take the type from tl_result_type, so wrapped requests are
// handled alike in both directions. A request that is not a method call throws TlEncodeError here,
// even though this is the reading side.
TlValue tl_parse_result(const TlObject &request, QByteArrayView data) {
    return tl_parse_value(data, tl_result_type(request));
}
