#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSharedDataPointer>
#include <QString>
#include <initializer_list>

#include "telegram/tl/tl_schema.h"

class TlValue;
struct TlField;
using TlVector = QList<TlValue>;

// A TL object: one constructor (or method call) of the schema plus its named fields. Implicitly shared
// and copy-on-write, so passing it by value is cheap. Values of one object may be read from several
// threads at once; a copy may be changed on any thread.
//
// Fields are addressed by their TL names. Naming a field the constructor does not declare throws
// TlFieldError at once (has() excepted, which answers false), and so does a value whose kind does not
// fit the field's declared type; ints are widened to long and text and bytes are interchanged where
// the declared type asks for it. Flag words ("flags", "flags2") are not fields: the codec computes them
// from the optional fields that are set. A "flags.N?true" field reads as a bool; setting it false clears
// it.
//
//     TlObject peer("peerChannel", {{"channel_id", 1234}});
//     TlObject msg("message", {{"id", 7}, {"peer_id", peer}, {"date", 1700000000}, {"message", "hi"}});
//     msg.set("out", true);
//     QString text = msg.get_string("message");
class TlObject {
public:
    // The null object (no constructor). Getters on it throw TlFieldError, has() is false.
    TlObject();
    // An object of the named constructor or method with every field empty. Throws TlSchemaError when
    // the name is not declared.
    explicit TlObject(QByteArrayView constructor_name);
    TlObject(QByteArrayView constructor_name, std::initializer_list<TlField> fields);
    explicit TlObject(const TlConstructor *constructor);
    ~TlObject();
    TlObject(const TlObject &other);
    TlObject(TlObject &&other) noexcept;
    TlObject &operator=(const TlObject &other);
    TlObject &operator=(TlObject &&other) noexcept;

    bool is_null() const;
    const TlConstructor *constructor() const;
    // Full TL name with namespace, e.g. "messages.dialogsSlice"; empty for the null object.
    QByteArray name() const;
    // Boxed type name, e.g. "messages.Dialogs"; for a method its answer type as written.
    QByteArray type() const;
    quint32 id() const;
    bool is_method() const;
    bool is(QByteArrayView constructor_name) const;
    // Class-style name used by the dictionary form and in error texts: "Message", "GetHistoryRequest".
    QString class_name() const;

    // True when the constructor declares the field and it holds a value (a true flag: when it is set).
    bool has(QByteArrayView field) const;
    // The field's value; null when empty.
    TlValue get(QByteArrayView field) const;
    // Sets the field (a null value clears it). Returns *this so calls chain.
    TlObject &set(QByteArrayView field, TlValue value);
    TlObject &clear(QByteArrayView field);

    // Typed reads. An empty field gives the kind's default (false, 0, "", null object, empty list); a
    // value of another kind throws TlFieldError. get_long also reads int fields; get_bytes reads
    // string, bytes, int128 and int256 fields; get_string reads string and bytes fields (UTF-8).
    bool get_bool(QByteArrayView field) const;
    qint32 get_int(QByteArrayView field) const;
    qint64 get_long(QByteArrayView field) const;
    double get_double(QByteArrayView field) const;
    QByteArray get_bytes(QByteArrayView field) const;
    QString get_string(QByteArrayView field) const;
    TlObject get_object(QByteArrayView field) const;
    TlVector get_vector(QByteArrayView field) const;

    // Positional access by parameter index (TlConstructor::params), for the codec and the dictionary
    // form; flag words always read null. No kind checks on set_at.
    const TlValue &value_at(int index) const;
    void set_at(int index, TlValue value);

    // Same constructor and equal field values.
    bool operator==(const TlObject &other) const;
    bool operator!=(const TlObject &other) const { return !(*this == other); }

    // A short readable form for test failures and logs, e.g. peerChannel{channel_id=1234}.
    QString debug_text() const;

private:
    struct Data;
    QSharedDataPointer<Data> _d;

    int _checked_index(QByteArrayView field) const;
};

// TlValue and TlField complete the object's interface; every user of TlObject needs them.
#include "telegram/tl/tl_value.h"
