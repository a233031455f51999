#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Small real files for the simulated world's media, made when a world is built. Any thread (pure
// functions; only the image codecs Qt ships are used, no GUI application is needed).
namespace tg::sim {

// A picture that tells samples apart by colour: a diagonal gradient from `rgb` with a light disc.
QImage sample_image(int width, int height, quint32 rgb);
// Encodes an image; format "JPEG", "PNG" or "WEBP". Empty when Qt has no writer for the format.
QByteArray encode_image(const QImage &image, const char *format, int quality = 85);
// An animated two-frame GIF (GIF89a, looping) drawn from `rgb`.
QByteArray sample_gif(int width, int height, quint32 rgb);
// An animated sticker: gzip-compressed Lottie JSON, as ".tgs" files are.
QByteArray sample_tgs(quint32 rgb);
// Gzip (RFC 1952) of `data`.
QByteArray gzip_bytes(const QByteArray &data);
// An Ogg stream carrying the Opus identification and comment headers and no audio packets: enough
// for a voice note's file to be recognised, not to be played.
QByteArray sample_ogg_opus();
// Container headers only (an ISO media "ftyp" box, an EBML "webm" header, an ID3 tag): the program
// stores and hands these files on but never decodes them, so no real stream is needed.
QByteArray sample_mp4_placeholder();
QByteArray sample_webm_placeholder();
QByteArray sample_mp3_placeholder();
// A one-page PDF showing `title` in a built-in font.
QByteArray sample_pdf(const QString &title);

}  // namespace tg::sim
