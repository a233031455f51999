#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Appends TL primitives, little-endian, to a growing buffer. Any thread (one writer per thread).
class TlWriter {
public:
    TlWriter() = default;
    explicit TlWriter(qsizetype reserve) { _out.reserve(reserve); }

    void write_int32(qint32 value);
    void write_uint32(quint32 value);
    void write_int64(qint64 value);
    void write_double(double value);
    // TL string/bytes with its length prefix and zero padding to a multiple of 4. Throws TlEncodeError
    // for more than 16 MiB - 1, the largest length TL can express.
    void write_bytes(QByteArrayView bytes);
    void write_raw(QByteArrayView bytes);

    const QByteArray &data() const { return _out; }
    QByteArray take() { return std::move(_out); }
    qsizetype size() const { return _out.size(); }

private:
    QByteArray _out;
};
