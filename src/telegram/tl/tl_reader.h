#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Reads TL primitives from a byte buffer it does not own, little-endian, never past its end: every
// read checks the remaining length first and throws TlDecodeError when the input is short. Any thread
// (one reader per thread).
class TlReader {
public:
    explicit TlReader(QByteArrayView data) : _data(data) {}

    qint32 read_int32();
    quint32 read_uint32();
    qint64 read_int64();
    double read_double();
    // TL string/bytes: a 1-byte length (< 254) or 0xFE plus a 3-byte length, the bytes, then zero
    // padding to a multiple of 4. The length is checked against what is left before anything is copied.
    QByteArray read_bytes();
    // Exactly n raw bytes (int128, int256, transport payloads).
    QByteArray read_raw(qsizetype n);
    // The next 32-bit word without consuming it.
    quint32 peek_uint32() const;
    void skip(qsizetype n);

    qsizetype position() const { return _pos; }
    qsizetype remaining() const { return _data.size() - _pos; }
    bool at_end() const { return _pos >= _data.size(); }
    // Throws TlDecodeError unless at least n bytes are left; `what` names the item for the message.
    void require(qsizetype n, const char *what) const;

private:
    QByteArrayView _data;
    qsizetype _pos = 0;
};
