/*
 * Builds small media files in memory, byte by byte, so a simulated world needs no files on disk.
 * Each public function is independent and returns the finished bytes or image; an empty result
 * from the image encoder or the gzip step means that the encoding failed. Private helpers cover
 * what Qt and zlib do not: GIF's LZW blocks, and Ogg pages with their checksum. The byte order
 * differs by format, little-endian for GIF and Ogg and big-endian for MP4 boxes, so the writing
 * helper must match the container.
 */
#include "telegram/sim/sim_samples.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tg::sim {
namespace {

// Keeps the low 16 bits, least significant byte first: 300 (0x012c) is written as 2c 01.
void put_le16(QByteArray &out, int value) {
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

// Most significant byte first, as MP4 box headers expect: 24 is written as 00 00 00 18.
void put_be32(QByteArray &out, quint32 value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
}

// Pixel codes written as plain LZW: a clear code after every two pixels keeps the dictionary, and
// with it the code width (3 bits for a 2-bit palette), from growing, so no compression logic is needed.
QByteArray gif_lzw_frame(const QList<int> &pixels) {
    // Both follow from the minimum code size of 2 written below: codes 0 to 3 are palette indexes,
    // so clear is 4 and end is 5. Pixels must therefore stay within 0 to 3.
    constexpr int kClear = 4;
    constexpr int kEnd = 5;
    QByteArray packed;
    quint32 bits = 0;
    int count = 0;
    auto emit_code = [&](int code) {
        // Codes are packed from the lowest bit up. Clear (4), pixel 1, pixel 0 gives 4 + (1 << 3)
        // = 12 over nine bits: byte 0x0c goes out and one bit waits for the next code.
        bits |= quint32(code) << count;
        count += 3;
        while (count >= 8) {
            packed.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    };
    for (int i = 0; i < pixels.size(); ++i) {
        // A decoder adds its first new entry, number 6, at the second pixel after a clear. Longer
        // runs would fill the 3-bit range and make it expect 4-bit codes.
        if (i % 2 == 0)
            emit_code(kClear);
        emit_code(pixels[i]);
    }
    emit_code(kEnd);
    // The last code rarely ends on a byte boundary; the unused high bits stay zero.
    if (count > 0)
        packed.append(char(bits & 0xff));
    QByteArray out;
    out.append(char(2));  // minimum code size
    // A sub-block's length is a single byte, so the data is cut at 255: 600 bytes become blocks of
    // 255, 255 and 90. The zero byte after the loop ends the list.
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray block = packed.mid(at, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    return out;
}

// Ogg's checksum works from the highest bit down, starts at zero and has no final inversion.
// zlib's crc32 uses the reflected form and would give a value that Ogg readers reject.
quint32 ogg_crc(const QByteArray &data) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 r = i << 24;
            for (int j = 0; j < 8; ++j)
                r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
            t[i] = r;
        }
        return t;
    }();
    quint32 crc = 0;
    for (char c : data)
        crc = (crc << 8) ^ table[((crc >> 24) ^ quint8(c)) & 0xff];
    return crc;
}

// Puts one complete packet on one page. The segment count is a single byte, so the packet must
// stay below 255 * 255 = 65025 bytes.
QByteArray ogg_page(const QByteArray &packet, int sequence, quint8 header_type) {
    QByteArray page("OggS");
    page.append(char(0));                // version
    page.append(char(header_type));      // 2: first page of the stream
    page.append(QByteArray(8, '\0'));    // granule position
    page.append("\x53\x49\x4d\x31", 4);  // stream serial number
    QByteArray seq(4, '\0');
    qToLittleEndian<quint32>(quint32(sequence), seq.data());
    page.append(seq);
    page.append(QByteArray(4, '\0'));  // checksum, filled below
    QByteArray lacing;
    qsizetype left = packet.size();
    // A segment shorter than 255 marks the packet's end: 300 bytes give 255, 45. A length of
    // exactly 510 gives 255, 255, 0, and without that zero the packet would seem to continue on
    // the next page.
    while (left >= 255) {
        lacing.append(char(255));
        left -= 255;
    }
    lacing.append(char(left));
    page.append(char(lacing.size()));
    page.append(lacing);
    page.append(packet);
    // The checksum covers the whole page with its own field still zero, so it comes last. The
    // field starts at 4 + 1 + 1 + 8 + 4 + 4 = 22.
    const quint32 crc = ogg_crc(page);
    qToLittleEndian<quint32>(crc, page.data() + 22);
    return page;
}

}  // namespace

QImage sample_image(int width, int height, quint32 rgb) {
    // Sizes below 1 are raised to 1, which avoids a null image and a division by zero in the
    // gradient.
    QImage image(std::max(1, width), std::max(1, height), QImage::Format_RGB32);
    const int r0 = qRed(rgb), g0 = qGreen(rgb), b0 = qBlue(rgb);
    const double cx = image.width() * 0.62, cy = image.height() * 0.4;
    const double radius = std::min(image.width(), image.height()) * 0.22;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Runs from 0 at the top left to just under 1 at the bottom right, so the colour fades
            // to about half its strength.
            const double t = double(x + y) / double(image.width() + image.height());
            int r = int(r0 * (1.0 - 0.5 * t)), g = int(g0 * (1.0 - 0.5 * t)), b = int(b0 * (1.0 - 0.5 * t));
            if (std::hypot(x - cx, y - cy) < radius) {
                // Moves each channel three quarters of the way to white: 100 becomes 255 - 155 / 4
                // = 217.
                r = 255 - (255 - r) / 4;
                g = 255 - (255 - g) / 4;
                b = 255 - (255 - b) / 4;
            }
            line[x] = qRgb(r, g, b);
        }
    }
    return image;
}

QByteArray encode_image(const QImage &image, const char *format, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    // A failed write also returns nothing, so callers never get a partly written file.
    if (!writer.canWrite() || !writer.write(image))
        return {};
    return bytes;
}

QByteArray sample_gif(int width, int height, quint32 rgb) {
    // Larger requests are reduced without an error, which limits a frame to 4096 pixels.
    width = std::clamp(width, 1, 64);
    height = std::clamp(height, 1, 64);
    QByteArray out("GIF89a");
    put_le16(out, width);
    put_le16(out, height);
    // The top bit announces the table and the low three bits hold its size as a power: 1 means
    // 2^(1+1) = 4 entries.
    out.append(char(0xf1));  // global colour table of 4 entries
    out.append(char(0));
    out.append(char(0));
    const quint32 palette[4] = {rgb, 0xffffff, 0x202020, 0xffd54f};
    for (quint32 c : palette) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    // Loop forever.
    out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int frame = 0; frame < 2; ++frame) {
        out.append("\x21\xf9\x04\x04", 4);  // graphic control: keep the frame, 0.2 s
        // The delay counts hundredths of a second. The two bytes after it are the transparent
        // index, which the flags leave switched off, and the block's terminator.
        put_le16(out, 20);
        out.append(char(0));
        out.append(char(0));
        out.append(char(0x2c));  // image descriptor
        put_le16(out, 0);
        put_le16(out, 0);
        put_le16(out, width);
        put_le16(out, height);
        out.append(char(0));
        QList<int> pixels;
        // Draws a checkerboard of 4-pixel cells whose parity flips with the frame. The top left
        // cell is index 0, then 3; its right neighbour is 1, then 0.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                pixels.append(((x / 4 + y / 4 + frame) % 2 == 0) ? 0 : (frame == 0 ? 1 : 3));
        out.append(gif_lzw_frame(pixels));
    }
    out.append(char(0x3b));
    return out;
}

QByteArray gzip_bytes(const QByteArray &data) {
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound is the worst-case size for these settings, so a single Z_FINISH call has room
    // to complete the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return status == Z_STREAM_END ? out : QByteArray();
}

QByteArray sample_tgs(quint32 rgb) {
    // One ellipse that grows and shrinks over one second at 30 frames.
    const QString colour = QStringLiteral("[%1,%2,%3,1]")
                               .arg(qRed(rgb) / 255.0, 0, 'f', 3)
                               .arg(qGreen(rgb) / 255.0, 0, 'f', 3)
                               .arg(qBlue(rgb) / 255.0, 0, 'f', 3);
    // The colour is the one placeholder: 255, 128, 0 becomes [1.000,0.502,0.000,1]. The first and
    // last scale keys are equal, so the loop has no visible jump.
    const QString json =
        QStringLiteral(
            R"({"tgs":1,"v":"5.5.2","fr":30,"ip":0,"op":30,"w":512,"h":512,"nm":"sim","ddd":0,"assets":[],)"
            R"("layers":[{"ddd":0,"ind":1,"ty":4,"nm":"disc","sr":1,"ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},)"
            R"("p":{"a":0,"k":[256,256,0]},"a":{"a":0,"k":[0,0,0]},"s":{"a":1,"k":[{"t":0,"s":[80,80,100]},)"
            R"({"t":15,"s":[100,100,100]},{"t":30,"s":[80,80,100]}]}},"ao":0,"shapes":[{"ty":"gr","it":[)"
            R"({"ty":"el","p":{"a":0,"k":[0,0]},"s":{"a":0,"k":[360,360]},"nm":"e"},)"
            R"({"ty":"fl","c":{"a":0,"k":%1},"o":{"a":0,"k":100},"r":1,"nm":"f"},)"
            R"({"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},)"
            R"("r":{"a":0,"k":0},"o":{"a":0,"k":100}}],"nm":"g"}],"ip":0,"op":30,"st":0,"bm":0}]})")
            .arg(colour);
    return gzip_bytes(json.toUtf8());
}

QByteArray sample_ogg_opus() {
    QByteArray head("OpusHead");
    head.append(char(1));  // version
    head.append(char(1));  // one channel
    // 312 samples at 48 kHz are 6.5 ms.
    put_le16(head, 312);   // pre-skip
    QByteArray rate(4, '\0');
    qToLittleEndian<quint32>(48000, rate.data());
    head.append(rate);
    put_le16(head, 0);     // output gain
    head.append(char(0));  // mapping family
    QByteArray tags("OpusTags");
    const QByteArray vendor("tessaline-sim");
    QByteArray length(4, '\0');
    qToLittleEndian<quint32>(quint32(vendor.size()), length.data());
    tags.append(length);
    tags.append(vendor);
    tags.append(QByteArray(4, '\0'));  // no comments
    return ogg_page(head, 0, 2) + ogg_page(tags, 1, 0);
}

QByteArray sample_mp4_placeholder() {
    QByteArray out;
    // The size counts itself: 4 + 8 + 4 + 8 = 24 bytes.
    put_be32(out, 24);
    out.append("ftypisom");
    put_be32(out, 0x200);
    out.append("isomiso2");
    put_be32(out, 16);
    out.append("free");
    out.append("tessaline");
    out.append(QByteArray(3, '\0'));
    return out;
}

QByteArray sample_webm_placeholder() {
    // EBML header: version 1, read version 1, max id length 4, max size length 8, doc type "webm".
    return QByteArray(
        "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"
        "\x42\x82\x84webm\x42\x87\x81\x02\x42\x85\x81\x02",
        36);
}

QByteArray sample_mp3_placeholder() {
    // An empty ID3v2.4 tag.
    return QByteArray("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
}

QByteArray sample_pdf(const QString &title) {
    // Parentheses and backslashes would end or escape the PDF string, so they are dropped along
    // with everything outside printable ASCII.
    QString safe;
    for (QChar c : title)
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('(') && c != QLatin1Char(')') &&
            c != QLatin1Char('\\'))
            safe.append(c);
    // The built-in font has no Chinese glyphs: such titles show as a plain label.
    if (safe.simplified().size() < 3)
        safe = QStringLiteral("Document");
    const QByteArray text = "BT /F1 18 Tf 40 100 Td (" + safe.simplified().toLatin1() + ") Tj ET";
    QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + QByteArray::number(text.size()) + " >>\nstream\n" + text + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    QByteArray out("%PDF-1.4\n");
    QList<qsizetype> offsets;
    // Object numbers come from list positions, so reordering the list breaks references such as "2
    // 0 R". Offsets are taken before appending; the first is 9, the length of the header line.
    for (int i = 0; i < objects.size(); ++i) {
        offsets.append(out.size());
        out.append(QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n");
    }
    const qsizetype xref = out.size();
    out.append("xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n");
    // Readers seek by entry number, so each entry must be exactly 20 bytes, including the space
    // before the newline.
    for (qsizetype offset : offsets)
        out.append(QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n");
    out.append("trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
               " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n");
    return out;
}

}  // namespace tg::sim
