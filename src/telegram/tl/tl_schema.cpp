/*
 * Turns TL declarations into lookup tables of constructors and methods, keyed by id, name and
 * result type. Parsing makes two passes: the first reads the text line by line and registers each
 * declaration, the second checks that the types they mention can be resolved, which has to wait
 * because a type may be used before it is declared. The tables share raw pointers to heap objects
 * owned by the schema, so a pointer from a lookup is valid as long as the schema lives. Separate
 * helpers derive an id from a declaration's text and a class-style name from its TL name.
 */
#include "telegram/tl/tl_schema.h"

#include "telegram/tl/tl_dict.h"
#include "telegram/tl/tl_error.h"

#include <zlib.h>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <functional>
#include <utility>

namespace {

// Names whose declaration may lack an #id; parse() skips such lines instead of reporting an error.
const QSet<QByteArray> &builtin_type_names() {
    static const QSet<QByteArray> names = {"int", "long", "double", "string", "bytes", "int128", "int256"};
    return names;
}

// Looks at the part after the last dot, since namespaces are lower case themselves:
// "messages.Dialogs" gives false, "messages.dialogsSlice" gives true.
bool starts_lower(QByteArrayView name) {
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArrayView last = dot >= 0 ? name.sliced(dot + 1) : name;
    return !last.isEmpty() && last.front() >= 'a' && last.front() <= 'z';
}

[[noreturn]] void fail(int line_no, const QString &what) {
    throw TlSchemaError(QStringLiteral("TL schema line %1: %2").arg(line_no).arg(what));
}

// Resolves one type by trying the forms in order, from special to general. Vectors and the simple
// names must come before the final upper or lower case test, which would otherwise take
// "vector<int>" or "long" for a bare constructor. Whether a named type exists is not known here;
// parse() checks that once the whole text is read.
TlTypeRef parse_type(QByteArray text, const QSet<QByteArray> &generics, int line_no) {
    using Kind = TlTypeRef::Kind;
    TlTypeRef ref;
    if (text.isEmpty())
        fail(line_no, QStringLiteral("empty type"));
    if (text == "#") {
        ref.kind = Kind::Flags;
        return ref;
    }
    if (text.startsWith('!')) {
        // The generic must have been declared by a {X:Type} token earlier on the same line,
        // because parse() collects them from left to right.
        if (!generics.contains(text.mid(1)))
            fail(line_no, QStringLiteral("unknown generic %1").arg(QString::fromLatin1(text)));
        ref.kind = Kind::Any;
        ref.name = text.mid(1);
        return ref;
    }
    if (generics.contains(text)) {
        ref.kind = Kind::Generic;
        ref.name = text;
        return ref;
    }
    const bool boxed_vector = text.startsWith("Vector<");
    if (boxed_vector || text.startsWith("vector<")) {
        if (!text.endsWith('>'))
            fail(line_no, QStringLiteral("bad vector type %1").arg(QString::fromLatin1(text)));
        ref.kind = boxed_vector ? Kind::Vector : Kind::BareVector;
        // Drops the 7 characters of "Vector<" and the closing '>': "Vector<long>" has 12
        // characters, so mid(7, 4) leaves "long". The recursion handles nested vectors.
        ref.element.append(parse_type(text.mid(7, text.size() - 8), generics, line_no));
        return ref;
    }
    static const QHash<QByteArray, Kind> simple = {
        {"int", Kind::Int},       {"long", Kind::Long},     {"double", Kind::Double},
        {"int128", Kind::Int128}, {"int256", Kind::Int256}, {"string", Kind::String},
        {"bytes", Kind::Bytes},   {"Bool", Kind::Bool},     {"true", Kind::True},
    };
    if (auto it = simple.constFind(text); it != simple.constEnd()) {
        ref.kind = it.value();
        return ref;
    }
    // The name after '%' may be a type or a constructor; the check at the end of parse() accepts
    // either.
    if (text.startsWith('%')) {
        ref.kind = Kind::Bare;
        ref.name = text.mid(1);
        return ref;
    }
    ref.kind = starts_lower(text) ? Kind::Bare : Kind::Boxed;
    ref.name = text;
    return ref;
}

}  // namespace

// Rebuilds the notation from the parsed form, so it can differ from the source: a bare constructor
// written without '%' comes back with one.
QByteArray TlTypeRef::text() const {
    switch (kind) {
        case Kind::Int:
            return "int";
        case Kind::Long:
            return "long";
        case Kind::Double:
            return "double";
        case Kind::Int128:
            return "int128";
        case Kind::Int256:
            return "int256";
        case Kind::String:
            return "string";
        case Kind::Bytes:
            return "bytes";
        case Kind::Bool:
            return "Bool";
        case Kind::True:
            return "true";
        case Kind::Flags:
            return "#";
        case Kind::Vector:
            return "Vector<" + (element.isEmpty() ? QByteArray() : element.first().text()) + ">";
        case Kind::BareVector:
            return "vector<" + (element.isEmpty() ? QByteArray() : element.first().text()) + ">";
        case Kind::Boxed:
            return name;
        case Kind::Bare:
            return "%" + name;
        case Kind::Any:
            return "!" + name;
        case Kind::Generic:
            return name;
    }
    return name;
}

// A linear search in declaration order. parse() also calls it on a half-built constructor, where
// it sees just the parameters already appended.
int TlConstructor::index_of(QByteArrayView field) const {
    for (int i = 0; i < params.size(); ++i) {
        if (params[i].name == field)
            return i;
    }
    return -1;
}

// Works by successive text edits. For example "foo#1a flags:# x:flags.0?true d:flags.1?bytes
// l:Vector<long> = Foo;" becomes "foo flags:# d:flags.1?string l:Vector long = Foo".
QString TlSchema::normalise(const QString &declaration) {
    QString text = declaration.trimmed();
    if (text.endsWith(QLatin1Char(';')))
        text.chop(1);
    static const QRegularExpression id_re(QStringLiteral("^([A-Za-z0-9_.]+)#[0-9a-fA-F]+"));
    text.replace(id_re, QStringLiteral("\\1"));
    text.remove(QLatin1Char('{')).remove(QLatin1Char('}'));
    // The lookahead leaves the following blank in place. If the match consumed it, the second of
    // two adjacent true flags would have no leading blank to match and would stay in the text.
    static const QRegularExpression true_flag_re(
        QStringLiteral("\\s[A-Za-z0-9_]+:flags\\d*\\.\\d+\\?true(?=\\s|$)"));
    text.remove(true_flag_re);
    text.replace(QLatin1Char('<'), QLatin1Char(' ')).remove(QLatin1Char('>'));
    QStringList tokens = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (QString &token : tokens) {
        // Only a parameter's whole type is rewritten; Vector<bytes> keeps its element name.
        if (token.endsWith(QLatin1String(":bytes")) || token.endsWith(QLatin1String("?bytes")))
            token = token.left(token.size() - 5) + QLatin1String("string");
    }
    return tokens.join(QLatin1Char(' '));
}

// The CRC depends on each character of the normalised text, so a change in normalise() changes the
// ids. parse() does not call this; it takes the id written in the declaration.
quint32 TlSchema::compute_id(const QString &declaration) {
    const QByteArray utf8 = normalise(declaration).toUtf8();
    return quint32(crc32(0L, reinterpret_cast<const Bytef *>(utf8.constData()), uInt(utf8.size())));
}

// Any error throws and discards the partly filled schema, so a caller gets a complete schema or
// none.
TlSchema TlSchema::parse(const QString &text) {
    TlSchema schema;
    bool functions = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Captures name, optional hex id, parameter tokens and result. The closing ';' is required, so
    // a declaration must fit on one line.
    static const QRegularExpression decl_re(QStringLiteral(
        "^([A-Za-z_][A-Za-z0-9_.]*)(?:#([0-9a-fA-F]{1,8}))?((?:\\s+[^=\\s]+)*)\\s*=\\s*([^;]+);$"));
    for (int n = 0; n < lines.size(); ++n) {
        const int line_no = n + 1;
        const QString line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        if (line == QLatin1String("---functions---")) {
            functions = true;
            continue;
        }
        if (line == QLatin1String("---types---")) {
            functions = false;
            continue;
        }
        // The generic vector is the codec's own; its line only documents the id.
        if (line.startsWith(QLatin1String("vector#1cb5c415 ")) || line.startsWith(QLatin1String("vector ")))
            continue;
        const auto match = decl_re.match(line);
        if (!match.hasMatch())
            fail(line_no, QStringLiteral("cannot parse \"%1\"").arg(line));
        const QByteArray name = match.captured(1).toLatin1();
        if (match.captured(2).isEmpty()) {
            if (builtin_type_names().contains(name))
                continue;
            fail(line_no, QStringLiteral("%1 has no #id").arg(QString::fromLatin1(name)));
        }
        auto ctor = std::make_unique<TlConstructor>();
        ctor->name = name;
        // The pattern allows at most 8 hex digits, so the value fits in 32 bits.
        ctor->id = match.captured(2).toUInt(nullptr, 16);
        ctor->is_method = functions;
        ctor->declaration = line.left(line.size() - 1);
        ctor->class_name = tl_class_name(name, functions);
        QSet<QByteArray> generics;
        const QStringList tokens = match.captured(3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &token_text : tokens) {
            QByteArray token = token_text.toLatin1();
            if (token.startsWith('{')) {
                if (!token.endsWith(":Type}"))
                    fail(line_no, QStringLiteral("bad generic %1").arg(token_text));
                // For "{X:Type}" the colon is at index 2, so mid(1, 1) yields "X".
                generics.insert(token.mid(1, token.indexOf(':') - 1));
                continue;
            }
            const qsizetype colon = token.indexOf(':');
            if (colon <= 0)
                fail(line_no, QStringLiteral("bad parameter %1").arg(token_text));
            TlParam param;
            param.name = token.left(colon);
            QByteArray type = token.mid(colon + 1);
            // Splits a condition from its type: "flags.3?int" gives flag word "flags", bit 3 and
            // type "int". The flag word is looked up among the parameters read so far, so it must
            // be declared before the fields it guards.
            const qsizetype question = type.indexOf('?');
            if (question >= 0) {
                const QByteArray condition = type.left(question);
                const qsizetype dot = condition.indexOf('.');
                bool ok = false;
                param.flag_bit = dot > 0 ? condition.mid(dot + 1).toInt(&ok) : -1;
                param.flag_word = dot > 0 ? ctor->index_of(condition.left(dot)) : -1;
                // The test for a negative flag_word has to precede the indexing of params. A
                // missing dot or a non-numeric bit leaves ok false and is refused here too.
                if (!ok || param.flag_bit < 0 || param.flag_bit > 31 || param.flag_word < 0 ||
                    !ctor->params[param.flag_word].is_flag_word())
                    fail(line_no, QStringLiteral("bad flag condition %1").arg(token_text));
                type = type.mid(question + 1);
            }
            param.type = parse_type(type, generics, line_no);
            // For a vector the element type decides, so a list of ints can be marked as dates as
            // well.
            const TlTypeRef &base = param.type.is_vector() ? param.type.element.first() : param.type;
            param.is_date = base.kind == TlTypeRef::Kind::Int && tl_is_date_field(param.name);
            // A true value puts nothing on the wire, so without a flag bit its state could not be
            // transmitted.
            if (param.type.kind == TlTypeRef::Kind::True && !param.is_optional())
                fail(line_no, QStringLiteral("true outside a flag: %1").arg(token_text));
            // index_of() returns the first match, so a second parameter of the same name could not
            // be reached by name.
            if (ctor->index_of(param.name) >= 0)
                fail(line_no, QStringLiteral("parameter %1 repeated").arg(token_text));
            ctor->params.append(param);
        }
        ctor->result = parse_type(match.captured(4).trimmed().toLatin1(), generics, line_no);
        if (!functions && ctor->result.kind != TlTypeRef::Kind::Boxed &&
            ctor->result.kind != TlTypeRef::Kind::Bool)
            fail(line_no, QStringLiteral("constructor of a non-boxed type"));
        // parse_type() gives Bool its own kind with no name. Restoring a boxed type named "Bool"
        // files its constructors under that name in _by_type rather than under an empty one.
        if (!functions && ctor->result.kind == TlTypeRef::Kind::Bool)
            ctor->result = TlTypeRef{TlTypeRef::Kind::Boxed, "Bool", {}};
        // Names must be unique across constructors and methods, as both share _by_name. Ids need
        // to be unique just within their own section, because the two id tables are separate.
        if (schema._by_name.contains(name))
            fail(line_no, QStringLiteral("%1 declared twice").arg(QString::fromLatin1(name)));
        auto &by_id = functions ? schema._methods_by_id : schema._constructors_by_id;
        if (by_id.contains(ctor->id))
            fail(line_no, QStringLiteral("id of %1 declared twice").arg(QString::fromLatin1(name)));
        // The raw pointer stays good after the unique_ptr moves into _owned, and also when that
        // vector grows or the schema is moved, because the constructor itself stays put on the
        // heap.
        const TlConstructor *raw = ctor.get();
        by_id.insert(raw->id, raw);
        schema._by_name.insert(name, raw);
        // Methods are left out, so constructors_of() and has_type() do not count a method's answer
        // type as a declaration of that type.
        if (!functions)
            schema._by_type[raw->result.name].append(raw);
        schema._all.append(raw);
        schema._owned.push_back(std::move(ctor));
    }

    // Every type a declaration mentions must be decodable, or an answer holding it could never be read.
    std::function<void(const TlTypeRef &, const TlConstructor &)> check = [&](const TlTypeRef &ref,
                                                                              const TlConstructor &owner) {
        const QString where = QString::fromLatin1(owner.name);
        switch (ref.kind) {
            case TlTypeRef::Kind::Vector:
            case TlTypeRef::Kind::BareVector:
                check(ref.element.first(), owner);
                break;
            case TlTypeRef::Kind::Boxed:
                if (!schema._by_type.contains(ref.name))
                    throw TlSchemaError(QStringLiteral("TL schema: %1 uses type %2, which has no constructor")
                                            .arg(where, QString::fromLatin1(ref.name)));
                break;
            case TlTypeRef::Kind::Bare: {
                const TlConstructor *bare = schema.find(ref.name);
                // Bare data carries no id to choose a constructor by, so a type name is accepted
                // here if it has exactly one constructor. Otherwise the name must be that of a
                // constructor, not a method.
                const bool single_ctor = schema._by_type.value(ref.name).size() == 1;
                if ((!bare || bare->is_method) && !single_ctor)
                    throw TlSchemaError(
                        QStringLiteral("TL schema: %1 uses bare type %2, which is not declared")
                            .arg(where, QString::fromLatin1(ref.name)));
                break;
            }
            default:
                break;
        }
    };
    for (const TlConstructor *ctor : std::as_const(schema._all)) {
        for (const TlParam &param : ctor->params)
            check(param.type, *ctor);
        // A constructor's own result needs no check, since registering the constructor put that
        // type into _by_type.
        if (ctor->is_method)
            check(ctor->result, *ctor);
    }
    return schema;
}

const TlSchema &TlSchema::instance() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together. If it throws, the static stays uninitialised and the next call tries again.
    static const TlSchema schema = [] {
        QFile file(QStringLiteral(":/telegram/tl/schema.tl"));
        if (!file.open(QIODevice::ReadOnly))
            throw TlSchemaError(QStringLiteral("TL schema resource is missing"));
        return parse(QString::fromUtf8(file.readAll()));
    }();
    return schema;
}

const TlConstructor *TlSchema::constructor_by_id(quint32 id) const {
    // An unknown id yields nullptr, the default value of the pointer type; method_by_id() and
    // find() rely on the same behaviour.
    return _constructors_by_id.value(id);
}

const TlConstructor *TlSchema::method_by_id(quint32 id) const {
    return _methods_by_id.value(id);
}

const TlConstructor *TlSchema::find(QByteArrayView name) const {
    // Wraps the caller's bytes without copying them. That suffices because the temporary key is
    // used just for this lookup and is not stored.
    return _by_name.value(QByteArray::fromRawData(name.data(), name.size()));
}

const TlConstructor &TlSchema::get(QByteArrayView name) const {
    if (const TlConstructor *ctor = find(name))
        return *ctor;
    throw TlSchemaError(QStringLiteral("TL constructor %1 is not declared").arg(QString::fromUtf8(name)));
}

QList<const TlConstructor *> TlSchema::constructors_of(QByteArrayView type) const {
    return _by_type.value(QByteArray::fromRawData(type.data(), type.size()));
}

bool TlSchema::has_type(QByteArrayView type) const {
    return _by_type.contains(QByteArray::fromRawData(type.data(), type.size()));
}

// Upper-cases the first letter and each letter after an underscore, and keeps the case of the
// rest. With the namespace dropped, "messages.getMessages" and "channels.getMessages" both give
// "GetMessagesRequest", so the result cannot serve as a unique key.
QString tl_class_name(QByteArrayView tl_name, bool is_method) {
    const qsizetype dot = tl_name.lastIndexOf('.');
    const QByteArrayView last = dot >= 0 ? tl_name.sliced(dot + 1) : tl_name;
    QString out;
    // The extra 7 characters leave room for "Request".
    out.reserve(last.size() + 7);
    bool upper_next = true;
    for (const char c : last) {
        if (c == '_') {
            upper_next = true;
            continue;
        }
        const QChar ch = QChar::fromLatin1(c);
        out.append(upper_next ? ch.toUpper() : ch);
        upper_next = false;
    }
    if (is_method)
        out.append(QLatin1String("Request"));
    return out;
}
