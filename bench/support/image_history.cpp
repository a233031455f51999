#include "support/image_history.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>

#include <cstdio>

namespace {

// An animated GIF of `frames` frames of size `size`, 128 colours, written without compression:
// every pixel is its own LZW code and a clear code comes before the table would widen the codes.
bool write_animated_gif(const QString &path, QSize size, int frames) {
    QByteArray data("GIF89a");
    auto put16 = [&data](int value) {
        data.append(char(value & 0xff));
        data.append(char((value >> 8) & 0xff));
    };
    put16(size.width());
    put16(size.height());
    data.append(char(0xf6));  // global table of 128 colours, 7 bits per channel
    data.append('\0');
    data.append('\0');
    for (int i = 0; i < 128; ++i) {
        data.append(char((i * 2) & 0xff));
        data.append(char((255 - i * 2) & 0xff));
        data.append(char((i * 37) & 0xff));
    }
    data.append("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int f = 0; f < frames; ++f) {
        data.append("\x21\xf9\x04\x00\x05\x00\x00\x00", 8);  // 50 ms
        data.append(',');
        put16(0);
        put16(0);
        put16(size.width());
        put16(size.height());
        data.append('\0');
        data.append(char(7));  // LZW minimum code size: codes are 8 bits wide until the table grows
        QByteArray codes;
        int since_clear = 0;
        codes.append(char(128));
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                if (since_clear == 125) {
                    codes.append(char(128));
                    since_clear = 0;
                }
                codes.append(char(((x + y + f * 9) / 4) % 128));
                ++since_clear;
            }
        }
        codes.append(char(129));
        for (qsizetype at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            data.append(char(block.size()));
            data.append(block);
        }
        data.append('\0');
    }
    data.append(';');
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QImage busy_picture(QSize size, int seed) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb((x * 3 + seed * 40) & 0xff, (y * 5 + x) & 0xff, ((x ^ y) + seed * 17) & 0xff);
    }
    return image;
}

}  // namespace

QList<QList<MessageRow>> write_image_histories(const QString &dir, int dialogs, int rows_per_dialog) {
    QList<QList<MessageRow>> histories;
    QDir().mkpath(dir);
    for (int d = 0; d < dialogs; ++d) {
        const QString png = QDir(dir).filePath(QStringLiteral("photo_%1.png").arg(d));
        const QString webp = QDir(dir).filePath(QStringLiteral("sticker_%1.webp").arg(d));
        const QString gif = QDir(dir).filePath(QStringLiteral("anim_%1.gif").arg(d));
        if (!busy_picture(QSize(2400, 1800), d).save(png, "PNG"))
            return {};
        if (!busy_picture(QSize(512, 512), d + 7).save(webp, "WEBP")) {
            std::fprintf(stderr, "note: no WebP writer; stickers are PNG\n");
            if (!busy_picture(QSize(512, 512), d + 7).save(webp, "PNG"))
                return {};
        }
        if (!write_animated_gif(gif, QSize(320, 240), 12))
            return {};
        QList<MessageRow> rows;
        for (int i = 1; i <= rows_per_dialog; ++i) {
            MessageRow row;
            row.id = i;
            row.out = i % 2 == 0;
            row.peer_read = row.out;
            row.sender_name = row.out ? QString() : QStringLiteral("客户 %1").arg(d + 1);
            row.date = QDateTime::currentDateTimeUtc().addSecs(-60 * (rows_per_dialog - i));
            switch (i % 6) {
            case 0:
            case 3:
                row.media = true;
                row.media_kind = QStringLiteral("image");
                row.media_preview = row.media_path = png;
                break;
            case 1:
                row.media = true;
                row.media_kind = QStringLiteral("sticker");
                row.media_preview = row.media_path = webp;
                break;
            case 4:
                row.media = true;
                row.media_kind = QStringLiteral("gif");
                row.media_preview = row.media_path = gif;
                break;
            default:
                row.text = QStringLiteral("第 %1 条消息：这张图片的颜色再确认一下，然后按这个尺寸下单。").arg(i);
            }
            rows.append(row);
        }
        histories.append(rows);
    }
    return histories;
}

