/*
 * Inflates and deflates gzip_packed bodies with zlib, entirely in memory. Inflating works in
 * chunks under an output limit and insists that the compressed stream ends exactly where the input
 * does; packing is one deflate call followed by the constructor id and the result as TL bytes.
 * Both release the zlib stream before throwing once it has been set up.
 */
#include "telegram/tl/tl_codec.h"
#include "telegram/tl/tl_error.h"
#include "telegram/tl/tl_writer.h"

#include <zlib.h>

QByteArray tl_gunzip(QByteArrayView packed, qsizetype max_output) {
    z_stream stream{};
    // 15 + 32: accept both gzip and zlib headers.
    if (inflateInit2(&stream, 15 + 32) != Z_OK)
        throw TlDecodeError(QStringLiteral("TL gzip_packed: cannot start inflating"));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    stream.avail_in = uInt(packed.size());
    QByteArray out;
    // Grow with the data actually produced, never by what a header claims.
    constexpr qsizetype chunk = 64 * 1024;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const qsizetype used = out.size();
        if (used >= max_output) {
            inflateEnd(&stream);
            throw TlDecodeError(
                QStringLiteral("TL gzip_packed body inflates beyond %1 bytes").arg(max_output));
        }
        // The last chunk shrinks to what the limit leaves, so the buffer never exceeds max_output.
        const qsizetype room = std::min(chunk, max_output - used);
        out.resize(used + room);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        stream.avail_out = uInt(room);
        status = inflate(&stream, Z_NO_FLUSH);
        // Drops the unfilled tail, so size() is the true output count on the next round.
        out.resize(used + room - stream.avail_out);
        if (status == Z_STREAM_END)
            break;
        // Input used up while output room remains means the stream was cut short. With no room
        // left, zlib may still hold pending output, so the loop goes on.
        if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
            inflateEnd(&stream);
            throw TlDecodeError(QStringLiteral("TL gzip_packed body is not valid gzip data"));
        }
    }
    inflateEnd(&stream);
    if (stream.avail_in != 0)
        throw TlDecodeError(QStringLiteral("TL gzip_packed body has bytes after its end"));
    return out;
}

QByteArray tl_gzip_pack(QByteArrayView serialized) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw TlEncodeError(QStringLiteral("TL gzip_packed: cannot start deflating"));
    // deflateBound covers the worst case for these settings, which lets a single Z_FINISH call
    // complete the stream.
    QByteArray packed(qsizetype(deflateBound(&stream, uLong(serialized.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(serialized.data()));
    stream.avail_in = uInt(serialized.size());
    stream.next_out = reinterpret_cast<Bytef *>(packed.data());
    stream.avail_out = uInt(packed.size());
    const int status = deflate(&stream, Z_FINISH);
    packed.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    // Tested after deflateEnd, so a failure does not leak the stream.
    if (status != Z_STREAM_END)
        throw TlEncodeError(QStringLiteral("TL gzip_packed: deflate failed"));
    TlWriter writer(packed.size() + 8);
    writer.write_uint32(0x3072cfa1);
    writer.write_bytes(packed);
    return writer.take();
}
