#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <vector>

// The TL schema the program speaks: its own subset of Telegram's API, declared in TL notation in the
// resource ":/telegram/tl/schema.tl". Parsed once; immutable afterwards. Any thread.

// The type of one parameter (or the result of a method), as written in the declaration.
struct TlTypeRef {
    enum class Kind : quint8 {
        Int,         // int
        Long,        // long
        Double,      // double
        Int128,      // int128: 16 raw bytes
        Int256,      // int256: 32 raw bytes
        String,      // string: UTF-8 text with TL padding
        Bytes,       // bytes: raw bytes with TL padding
        Bool,        // Bool: boolTrue / boolFalse
        True,        // true: only as flags.N?true; nothing on the wire
        Flags,       // #: a flag word computed from the optional fields
        Vector,      // Vector<T>: boxed vector (id, count, elements)
        BareVector,  // vector<T>: count and elements
        Boxed,       // a boxed type name such as Message or messages.Dialogs: id then fields
        Bare,        // a bare constructor (%Type or a lower-case constructor name): fields only
        Any,         // !X: any boxed object, a method call included
        Generic,     // X: the result of a generic method is the result of its !X argument
    };

    Kind kind = Kind::Int;
    QByteArray name;           // Boxed: type name; Bare: constructor or type name; Any/Generic: "X"
    QList<TlTypeRef> element;  // Vector/BareVector: exactly one element type

    bool is_vector() const { return kind == Kind::Vector || kind == Kind::BareVector; }
    // The type as TL writes it, e.g. "Vector<Message>".
    QByteArray text() const;
};

struct TlParam {
    QByteArray name;
    TlTypeRef type;
    int flag_word = -1;  // index (in params) of the flags word that guards this field; -1 = required
    int flag_bit = -1;
    bool is_date = false;  // an int (or Vector<int>) field holding Unix times: see tl_is_date_field()

    bool is_optional() const { return flag_word >= 0; }
    bool is_flag_word() const { return type.kind == TlTypeRef::Kind::Flags; }
    bool is_true_flag() const { return type.kind == TlTypeRef::Kind::True; }
};

// One constructor or method.
struct TlConstructor {
    QByteArray name;  // with namespace: "messages.dialogsSlice", "messages.getHistory"
    quint32 id = 0;
    bool is_method = false;
    QList<TlParam> params;  // in declaration order, flag words included
    TlTypeRef result;       // constructors: Boxed with the type name; methods: their answer type
    QString class_name;     // "DialogsSlice", "GetHistoryRequest": see tl_class_name()
    QString declaration;    // the declaration as written in the schema, without the trailing ';'

    // Index of the named parameter in params, or -1.
    int index_of(QByteArrayView field) const;
    // The result type name of a constructor ("Message"), or of a method's boxed answer.
    const QByteArray &type_name() const { return result.name; }
};

class TlSchema {
public:
    // The program's schema, loaded from the resource on first use. Throws TlSchemaError if the resource
    // does not parse, which is a build fault.
    static const TlSchema &instance();

    // Parses TL text: "---functions---" / "---types---" switch sections, "//" comments and the built-in
    // type lines (int, long, double, string, bytes, int128, int256, true, Bool, vector) are understood.
    // Every other declaration must carry its explicit #id. Throws TlSchemaError with the line number.
    static TlSchema parse(const QString &text);

    // The id Telegram derives for a declaration: CRC32 of its normalised text (see normalise()).
    static quint32 compute_id(const QString &declaration);
    // The declaration without #id and ';', braces and '>' dropped, '<' as a blank, the type bytes as
    // string, every "name:flags.N?true" removed, blanks collapsed.
    static QString normalise(const QString &declaration);

    // Constructors (not methods) by id and by name.
    const TlConstructor *constructor_by_id(quint32 id) const;
    const TlConstructor *method_by_id(quint32 id) const;
    // A constructor or method by its full name; nullptr when not declared.
    const TlConstructor *find(QByteArrayView name) const;
    // As find(), but throws TlSchemaError for an undeclared name.
    const TlConstructor &get(QByteArrayView name) const;
    // The constructors whose result type is the given boxed type ("Message"); empty when unknown.
    QList<const TlConstructor *> constructors_of(QByteArrayView type) const;
    bool has_type(QByteArrayView type) const;

    // Every declaration, constructors and methods, in file order.
    const QList<const TlConstructor *> &all() const { return _all; }

    TlSchema(TlSchema &&) = default;
    TlSchema &operator=(TlSchema &&) = default;

private:
    TlSchema() = default;

    std::vector<std::unique_ptr<TlConstructor>> _owned;
    QList<const TlConstructor *> _all;
    QHash<quint32, const TlConstructor *> _constructors_by_id;
    QHash<quint32, const TlConstructor *> _methods_by_id;
    QHash<QByteArray, const TlConstructor *> _by_name;
    QHash<QByteArray, QList<const TlConstructor *>> _by_type;
};

// The class-style name of a TL name, as the widely used Python client names its classes: namespace
// dropped, first letter upper case, "_x" turned into "X", methods suffixed "Request".
// "messages.dialogsSlice" -> "DialogsSlice", "messages.getHistory" -> "GetHistoryRequest",
// "rpc_error" -> "RpcError".
QString tl_class_name(QByteArrayView tl_name, bool is_method);
