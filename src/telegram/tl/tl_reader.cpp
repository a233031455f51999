/*
 * Decodes TL primitives by moving one offset through a borrowed buffer, which must outlive the
 * reader. The reads check the length, then copy, and advance the offset last, so a read that
 * throws leaves the offset where it was. The byte arrays handed out are copies and do not depend
 * on the buffer.
 */
#include "telegram/tl/tl_reader.h"

#include "telegram/tl/tl_error.h"

#include <QtEndian>
#include <cstring>

void TlReader::require(qsizetype n, const char *what) const {
    // A negative n is refused too, so skip() cannot move the offset backwards.
    if (n < 0 || n > remaining())
        throw TlDecodeError(QStringLiteral("TL input truncated: %1 needs %2 bytes at offset %3, %4 left")
                                .arg(QString::fromLatin1(what))
                                .arg(n)
                                .arg(_pos)
                                .arg(remaining()));
}

quint32 TlReader::read_uint32() {
    require(4, "int");
    const quint32 v = qFromLittleEndian<quint32>(_data.data() + _pos);
    _pos += 4;
    return v;
}

qint32 TlReader::read_int32() {
    return qint32(read_uint32());
}

qint64 TlReader::read_int64() {
    require(8, "long");
    const qint64 v = qFromLittleEndian<qint64>(_data.data() + _pos);
    _pos += 8;
    return v;
}

double TlReader::read_double() {
    const quint64 bits = quint64(read_int64());
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

QByteArray TlReader::read_bytes() {
    require(1, "string length");
    const auto *p = reinterpret_cast<const uchar *>(_data.data() + _pos);
    qsizetype length = p[0];
    qsizetype header = 1;
    if (length == 254) {
        // The long form has a 4-byte header; p[1] to p[3] may be read once those bytes are known
        // to be present.
        require(4, "string length");
        length = qsizetype(p[1]) | (qsizetype(p[2]) << 8) | (qsizetype(p[3]) << 16);
        header = 4;
    } else if (length == 255) {
        throw TlDecodeError(QStringLiteral("TL input: bad string length marker at offset %1").arg(_pos));
    }
    // Rounds header plus data up to a multiple of 4: 5 bytes of text take 1 + 5 = 6, and (6 + 3) &
    // ~3 gives 8, so 2 padding bytes are consumed as well.
    const qsizetype padded = (header + length + 3) & ~qsizetype(3);
    require(padded, "string");
    QByteArray out(_data.data() + _pos + header, length);
    _pos += padded;
    return out;
}

QByteArray TlReader::read_raw(qsizetype n) {
    require(n, "raw bytes");
    QByteArray out(_data.data() + _pos, n);
    _pos += n;
    return out;
}

quint32 TlReader::peek_uint32() const {
    require(4, "int");
    return qFromLittleEndian<quint32>(_data.data() + _pos);
}

void TlReader::skip(qsizetype n) {
    require(n, "skipped bytes");
    _pos += n;
}
