#pragma once

#include "telegram/tl/tl_value.h"

#include <QByteArrayView>
#include <QString>

// The TL dictionary form of objects, as captured messages store it (raw_json). Any thread.
//
// Every object becomes a JSON object: "_" holds its class-style name (tl_class_name: "Message",
// "PeerChannel", "KeyboardButtonCallback", "DialogsSlice"), then every field except the flag words, in
// declaration order, under its TL name. Empty optional fields are null, unset true flags false. Values
// JSON cannot carry are written as text: date-valued int fields (tl_is_date_field) as UTC
// "YYYY-MM-DD HH:MM:SS+00:00", byte strings as their quoted literal (tl_bytes_literal). int128/int256
// are decimal integers (signed, little-endian). Non-ASCII text is written as itself. Separators are
// ", " and ": " on one line.

QString tl_dict_json(const TlObject &object);
QString tl_dict_json(const TlValue &value);

// b'...' as the widely used scripting language prints a byte string: printable ASCII as itself, \\, \',
// \t, \n, \r, other bytes \xNN in lower case; double quotes around it when the bytes hold a single quote
// and no double quote.
QString tl_bytes_literal(QByteArrayView bytes);

// Whether an int field with this name carries a Unix time: date, edit_date, until_date, expires,
// was_online and the like.
bool tl_is_date_field(QByteArrayView field_name);

// A Unix time as "YYYY-MM-DD HH:MM:SS+00:00".
QString tl_date_text(qint64 unix_time);
