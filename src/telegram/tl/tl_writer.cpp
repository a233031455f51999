/*
 * Serialises TL primitives by appending to one buffer, with the 32-bit and 64-bit writers fixing
 * the byte order for the signed and floating-point ones.
 */
#include "telegram/tl/tl_writer.h"

#include "telegram/tl/tl_error.h"

#include <QtEndian>
#include <cstring>

void TlWriter::write_uint32(quint32 value) {
    char buf[4];
    qToLittleEndian(value, buf);
    _out.append(buf, 4);
}

void TlWriter::write_int32(qint32 value) {
    write_uint32(quint32(value));
}

void TlWriter::write_int64(qint64 value) {
    char buf[8];
    qToLittleEndian(value, buf);
    _out.append(buf, 8);
}

void TlWriter::write_double(double value) {
    qint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    write_int64(bits);
}

void TlWriter::write_bytes(QByteArrayView bytes) {
    const qsizetype length = bytes.size();
    if (length > 0xFFFFFF)
        throw TlEncodeError(QStringLiteral("TL string of %1 bytes is longer than TL allows").arg(length));
    qsizetype header;
    // Lengths 0 to 253 fit one prefix byte. The value 254 marks the long form, so 300 bytes are
    // prefixed FE 2C 01 00.
    if (length < 254) {
        _out.append(char(length));
        header = 1;
    } else {
        const char head[4] = {char(254), char(length & 0xFF), char((length >> 8) & 0xFF),
                              char((length >> 16) & 0xFF)};
        _out.append(head, 4);
        header = 4;
    }
    _out.append(bytes.data(), length);
    // Header and data are padded together: 1 + 5 = 6 needs 2 zeros, and the outer modulo turns 4
    // into 0 for aligned totals.
    const qsizetype padding = (4 - (header + length) % 4) % 4;
    if (padding)
        _out.append(padding, '\0');
}

void TlWriter::write_raw(QByteArrayView bytes) {
    _out.append(bytes.data(), bytes.size());
}
