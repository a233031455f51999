#pragma once

#include "telegram/tl/tl_schema.h"
#include "telegram/tl/tl_value.h"

#include <QByteArray>
#include <QByteArrayView>

class TlReader;
class TlWriter;

// The binary TL codec, driven by the schema (TlSchema::instance()). Any thread.
//
// Encoding throws TlEncodeError for a required field left empty or a value that does not fit its type.
// Decoding throws TlDecodeError for unknown constructor ids, ids of a constructor of another type than
// the one expected, truncated input, lengths and counts larger than the remaining input, nesting deeper
// than tl_max_depth, bad gzip_packed bodies, and (for the whole-buffer entry points) trailing bytes. It
// never reads past the input and never allocates more than the input can justify (gzip_packed bodies
// inflate to at most tl_max_inflated bytes).
//
// gzip_packed (0x3072cfa1) is accepted wherever a boxed value is expected: its body is inflated and
// parsed in place of it.

inline constexpr int tl_max_depth = 64;
inline constexpr qsizetype tl_max_inflated = 32 * 1024 * 1024;

// --- Whole buffers -----------------------------------------------------------------------------------

// A boxed object (constructor id first). Methods serialise as a request.
QByteArray tl_serialize(const TlObject &object);
// A value of the given type: boxed or bare per the type (Vector<int> writes its vector id, int does not).
QByteArray tl_serialize(const TlValue &value, const TlTypeRef &type);
// The answer to a request, written as the request's result type (the simulated server's side).
// For a generic method (invokeWithLayer, ...) the type of its inner query's answer.
QByteArray tl_serialize_result(const TlObject &request, const TlValue &answer);

// One boxed constructor (not a method) filling the whole buffer.
TlObject tl_parse_object(QByteArrayView data);
// One method call filling the whole buffer (the simulated server's side).
TlObject tl_parse_request(QByteArrayView data);
// The answer to a request, parsed as the request's result type (TlValue object, vector, Bool, ...).
TlValue tl_parse_result(const TlObject &request, QByteArrayView data);
// A value of the given type filling the whole buffer.
TlValue tl_parse_value(QByteArrayView data, const TlTypeRef &type);

// The type of a request's answer; for generic methods the answer type of the innermost query.
// Throws TlEncodeError for a non-method object or a generic method without its query.
TlTypeRef tl_result_type(const TlObject &request);

// --- Streams (for the MTProto transport) --------------------------------------------------------------

void tl_write_value(TlWriter &writer, const TlValue &value, const TlTypeRef &type);
void tl_write_object(TlWriter &writer, const TlObject &object);  // boxed
TlValue tl_read_value(TlReader &reader, const TlTypeRef &type);
// A boxed constructor (methods not accepted), any type.
TlObject tl_read_object(TlReader &reader);

// --- gzip_packed --------------------------------------------------------------------------------------

// A serialised gzip_packed object wrapping the given serialised TL data (the simulated server may
// send large answers this way).
QByteArray tl_gzip_pack(QByteArrayView serialized);
// Inflates gzip or zlib data to at most max_output bytes; throws TlDecodeError when it is bad or
// larger.
QByteArray tl_gunzip(QByteArrayView packed, qsizetype max_output = tl_max_inflated);
