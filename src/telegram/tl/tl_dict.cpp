/*
 * Turns TL values into one line of JSON by walking them recursively and appending to a single
 * output string. append_object pairs the constructor's parameters with the object's values by
 * index, and append_value picks the text form from the kind of value, calling back into
 * append_object for nested objects. A parameter's date mark travels with its value into vectors,
 * while nested objects use the marks of their own parameters. The number, byte string and date
 * helpers return finished text, and the last two still go through JSON quoting.
 */
#include "telegram/tl/tl_dict.h"

#include "telegram/tl/tl_schema.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <charconv>
#include <cmath>

namespace {

// Has to report every character that append_json_string would escape, because a false answer makes
// that function copy the text unchanged.
bool needs_escape(const QString &text) {
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20 || ch == QLatin1Char('"') || ch == QLatin1Char('\\'))
            return true;
    }
    return false;
}

void append_json_string(QString &out, const QString &text) {
    out.append(QLatin1Char('"'));
    if (!needs_escape(text)) {
        out.append(text);
        out.append(QLatin1Char('"'));
        return;
    }
    for (const QChar ch : text) {
        switch (ch.unicode()) {
            case '"':
                out.append(QLatin1String("\\\""));
                break;
            case '\\':
                out.append(QLatin1String("\\\\"));
                break;
            case '\n':
                out.append(QLatin1String("\\n"));
                break;
            case '\r':
                out.append(QLatin1String("\\r"));
                break;
            case '\t':
                out.append(QLatin1String("\\t"));
                break;
            case '\b':
                out.append(QLatin1String("\\b"));
                break;
            case '\f':
                out.append(QLatin1String("\\f"));
                break;
            default:
                if (ch.unicode() < 0x20)
                    out.append(QStringLiteral("\\u%1").arg(ch.unicode(), 4, 16, QLatin1Char('0')));
                else
                    out.append(ch);
        }
    }
    out.append(QLatin1Char('"'));
}

// Shortest round-trip digits, laid out as the scripting language's float repr does: positional
// between 1e-4 and 1e16, otherwise d.ddde+XX; always with a fraction or exponent.
QString double_text(double value) {
    if (!std::isfinite(value))
        return QStringLiteral("null");  // JSON has no NaN or Infinity
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double. It writes no terminating zero, so the string is built up to result.ptr.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string sci(buf, result.ptr);
    const bool negative = sci[0] == '-';
    const std::size_t e_pos = sci.find('e');
    // Keeps only the significant digits, so the point can be placed anew: 1234.5 arrives as
    // 1.2345e+03 and leaves digits 12345 with exponent 3.
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
        if (sci[i] != '.')
            digits += sci[i];
    }
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            // The whole part takes exponent + 1 digits, padded with zeros when there are fewer.
            // 12345 with exponent 3 gives 1234.5, while 1 with exponent 2 gives 100.0.
            std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
            whole.append(std::size_t(exponent + 1) - whole.size(), '0');
            std::string frac = digits.size() > std::size_t(exponent + 1) ? digits.substr(exponent + 1) : "0";
            out += whole + "." + frac;
        } else {
            // Exponent -4 puts three zeros after the point, so digits 12 become 0.00012.
            out += "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
        }
    } else {
        // A single digit gets no point here: 1e16 is written as 1e+16, and 1.5e-7 as 1.5e-07.
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_buf;
    }
    return QString::fromStdString(out);
}

// A little-endian two's-complement integer of any width as decimal text.
QString big_integer_text(const QByteArray &raw) {
    QList<quint8> magnitude(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i)
        magnitude[i] = quint8(raw[i]);
    // The last byte is the most significant one, so its top bit is the sign. The empty check keeps
    // last() off an empty list; empty input ends up as "0".
    const bool negative = !raw.isEmpty() && (magnitude.last() & 0x80);
    if (negative) {  // two's complement: invert and add one
        int carry = 1;
        // The carry runs from the lowest byte upwards. Bytes FE FF invert to 01 00, adding one
        // gives 02 00, and the result is -2.
        for (quint8 &byte : magnitude) {
            const int sum = quint8(~byte) + carry;
            byte = quint8(sum & 0xFF);
            carry = sum >> 8;
        }
    }
    QString digits;
    // Each pass divides the whole number by ten in place, from the top byte down, and its
    // remainder is the next digit from the right. Bytes 02 01 (258) give 8, then 5, then 2. The
    // remainder is at most 9, so each quotient fits a byte. Testing for zero after the division
    // lets the value 0 still produce one digit.
    for (;;) {
        bool zero = true;
        int remainder = 0;
        for (qsizetype i = magnitude.size() - 1; i >= 0; --i) {
            const int current = (remainder << 8) | magnitude[i];
            magnitude[i] = quint8(current / 10);
            remainder = current % 10;
            zero = zero && magnitude[i] == 0;
        }
        digits.prepend(QChar(u'0' + remainder));
        if (zero)
            break;
    }
    return negative ? QLatin1Char('-') + digits : digits;
}

// Declared ahead because objects and values call each other.
void append_value(QString &out, const TlValue &value, bool is_date);

void append_object(QString &out, const TlObject &object) {
    if (object.is_null()) {
        out.append(QLatin1String("null"));
        return;
    }
    const TlConstructor &ctor = *object.constructor();
    out.append(QLatin1String("{\"_\": "));
    append_json_string(out, ctor.class_name);
    for (int i = 0; i < ctor.params.size(); ++i) {
        const TlParam &param = ctor.params[i];
        // The index still advances past flag words, since they occupy a slot in the object's
        // values too. Their content shows in the output as null or false fields.
        if (param.is_flag_word())
            continue;
        // TL field names are plain identifiers: nothing to escape.
        out.append(QLatin1String(", \""));
        out.append(QLatin1String(param.name));
        out.append(QLatin1String("\": "));
        const TlValue &value = object.value_at(i);
        // An unset true flag is stored as null, so it is handled before append_value, which would
        // print null instead of false.
        if (param.is_true_flag()) {
            out.append(value.to_bool() ? QLatin1String("true") : QLatin1String("false"));
            continue;
        }
        append_value(out, value, param.is_date);
    }
    out.append(QLatin1Char('}'));
}

// Recursion follows the nesting of the value with no depth limit of its own. The is_date argument
// affects only Int values.
void append_value(QString &out, const TlValue &value, bool is_date) {
    switch (value.kind()) {
        case TlValue::Kind::Null:
            out.append(QLatin1String("null"));
            return;
        case TlValue::Kind::Bool:
            out.append(value.to_bool() ? QLatin1String("true") : QLatin1String("false"));
            return;
        case TlValue::Kind::Int:
            if (is_date)
                append_json_string(out, tl_date_text(value.to_int()));
            else
                out.append(QString::number(value.to_int()));
            return;
        case TlValue::Kind::Long:
            // Written as a bare number at full 64-bit precision, so a reader that holds numbers as
            // doubles loses digits beyond 2^53.
            out.append(QString::number(value.to_long()));
            return;
        case TlValue::Kind::Double:
            out.append(double_text(value.to_double()));
            return;
        case TlValue::Kind::Int128:
        case TlValue::Kind::Int256:
            out.append(big_integer_text(value.to_bytes()));
            return;
        case TlValue::Kind::Bytes:
            // Escaped twice, first as a byte literal and then as JSON: a zero byte becomes
            // b'\x00', and its backslash is doubled in the output.
            append_json_string(out, tl_bytes_literal(value.to_bytes()));
            return;
        case TlValue::Kind::String:
            append_json_string(out, value.to_string());
            return;
        case TlValue::Kind::Vector: {
            out.append(QLatin1Char('['));
            bool first = true;
            for (const TlValue &item : value.to_vector()) {
                if (!first)
                    out.append(QLatin1String(", "));
                first = false;
                append_value(out, item, is_date);
            }
            out.append(QLatin1Char(']'));
            return;
        }
        case TlValue::Kind::Object:
            append_object(out, value.to_object());
            return;
    }
}

}  // namespace

QString tl_dict_json(const TlObject &object) {
    QString out;
    out.reserve(1024);
    append_object(out, object);
    return out;
}

// A bare value has no field name to mark it as a date, so a top-level int, or a vector of ints,
// prints as plain numbers.
QString tl_dict_json(const TlValue &value) {
    QString out;
    append_value(out, value, false);
    return out;
}

QString tl_bytes_literal(QByteArrayView bytes) {
    const bool has_single = bytes.contains('\'');
    const bool has_double = bytes.contains('"');
    // Only the chosen quote needs escaping later. With both kinds present, single quotes are used
    // and the inner single quotes get a backslash.
    const char quote = has_single && !has_double ? '"' : '\'';
    QString out;
    out.reserve(bytes.size() + 3);
    out.append(QLatin1Char('b')).append(QLatin1Char(quote));
    static const char hex[] = "0123456789abcdef";
    for (const char c : bytes) {
        // The unsigned copy matters where char is signed: 0xff would otherwise be -1, fail the
        // range test and give a negative index into the hex table.
        const auto byte = quint8(c);
        if (c == quote || c == '\\') {
            out.append(QLatin1Char('\\')).append(QLatin1Char(c));
        } else if (c == '\t') {
            out.append(QLatin1String("\\t"));
        } else if (c == '\n') {
            out.append(QLatin1String("\\n"));
        } else if (c == '\r') {
            out.append(QLatin1String("\\r"));
        } else if (byte < 0x20 || byte >= 0x7f) {
            out.append(QLatin1String("\\x"))
                .append(QLatin1Char(hex[byte >> 4]))
                .append(QLatin1Char(hex[byte & 15]));
        } else {
            out.append(QLatin1Char(c));
        }
    }
    out.append(QLatin1Char(quote));
    return out;
}

bool tl_is_date_field(QByteArrayView field_name) {
    // An underscore counts as a word character, so \b alone would not split names there. With the
    // alternatives edit_date and until_date match, while update does not. The pattern is compiled
    // once, on first use.
    static const QRegularExpression date_re(QStringLiteral("(\\b|_)(date|until|since)(\\b|_)"));
    const QString name = QString::fromLatin1(field_name);
    return name == QLatin1String("expires") || name == QLatin1String("expires_at") ||
           name == QLatin1String("was_online") || date_re.match(name).hasMatch();
}

QString tl_date_text(qint64 unix_time) {
    // The offset is appended as fixed text, so the time has to be formatted in UTC. Zero is not
    // special and gives 1970-01-01 00:00:00+00:00.
    return QDateTime::fromSecsSinceEpoch(unix_time, QTimeZone::utc())
               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QLatin1String("+00:00");
}
