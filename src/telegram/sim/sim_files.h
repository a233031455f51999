#pragma once

#include "telegram/tl/tl_object.h"
#include "telegram/tl/tl_value.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <map>
#include <utility>

// The simulated world's files: photos, documents and their thumbnails with real bytes, the parts of
// files being uploaded, and the file references Telegram hands out with them. Part of SimState, so
// only touched under the world's lock.
namespace tg::sim {

// One stored picture: a size of a photo or a document's thumbnail (JPEG bytes).
struct SimImageSize {
    QString type;  // Telegram's size letter: "s", "m", "x", "y", "a", "c"
    int w = 0;
    int h = 0;
    QByteArray bytes;
};

struct SimPhoto {
    qint64 id = 0;
    qint64 date = 0;
    QList<SimImageSize> sizes;  // smallest first; the last one is the whole picture
};

struct SimDocument {
    qint64 id = 0;
    qint64 date = 0;
    QString mime_type;
    QByteArray bytes;
    TlVector attributes;  // DocumentAttribute objects
    QList<SimImageSize> thumbs;
};

// What a media message is made of before its files exist (world builders and world files).
struct SimMediaSpec {
    enum class Kind {
        Photo,
        Sticker,          // static, WebP
        AnimatedSticker,  // Lottie, ".tgs"
        VideoSticker,     // WebM
        Gif,              // an animation: MP4 by default, a real GIF file when the MIME type says so
        Video,
        RoundVideo,
        Voice,
        Audio,
        Document,
        Dice,
        WebPage,
        Geo,
        Contact,
    };
    Kind kind = Kind::Photo;
    QString file_name;  // empty: none for photos and stickers, a made-up name for other files
    QString mime_type;  // empty: the kind's usual type
    QByteArray bytes;   // empty: generated sample bytes
    quint32 rgb = 0x3d7be0;
    int width = 0;  // 0: the kind's usual size
    int height = 0;
    int duration = 0;
    QString emoticon;  // dice, and a sticker's emoji
    int value = 0;     // dice
    QString title;     // web page title, audio title, the text of a generated document
    QString url;       // web page
    QString description;
};

class SimFiles {
public:
    // Files above this size must be uploaded as big files.
    static constexpr qint64 kSmallFileLimit = 10 * 1024 * 1024;
    static constexpr int kPartLimit = 512 * 1024;

    // --- stored files ----------------------------------------------------------------------------
    // A photo with the usual sizes of `image` (JPEG). `profile`: the two avatar sizes "a" and "c".
    // An id of 0 gets a fresh one. Returns the id.
    qint64 add_photo(const QImage &image, qint64 date, bool profile = false, qint64 id = 0);
    // Stores the document; an id of 0 gets a fresh one. Returns the id.
    qint64 add_document(SimDocument document);
    const SimPhoto *photo(qint64 id) const;
    const SimDocument *document(qint64 id) const;
    // Photo / Document objects with the current file reference; photoEmpty / documentEmpty when unknown.
    TlObject render_photo(qint64 id) const;
    TlObject render_document(qint64 id) const;
    // messageMediaDocument with the flags Telegram derives from the attributes (video, round, voice).
    TlObject document_media(qint64 id) const;

    // The data centre a file is stored on (2 unless told otherwise); photos and documents name it.
    int home_dc(qint64 file_id) const;
    void set_home_dc(qint64 file_id, int dc_id);

    // --- media of messages -----------------------------------------------------------------------
    // The MessageMedia object for a new message, with the files it needs created.
    TlObject create_media(const SimMediaSpec &spec, qint64 date);
    // A custom emoji's document under a chosen id, so message entities can name it. `kind`: Sticker,
    // AnimatedSticker or VideoSticker.
    void add_custom_emoji(qint64 document_id, SimMediaSpec::Kind kind, const QString &alt, quint32 rgb,
                          qint64 date);
    // Stored media as one viewer receives it: photos and documents carry the current references.
    TlValue with_current_references(const TlValue &media) const;

    // --- file references -------------------------------------------------------------------------
    qint64 access_hash(qint64 file_id) const;
    QByteArray file_reference(qint64 file_id) const;
    // SimRpcError FILE_REFERENCE_EXPIRED for a reference handed out before the last expiry,
    // FILE_REFERENCE_INVALID for one that is not this file's.
    void check_reference(qint64 file_id, const QByteArray &reference) const;
    // Every reference handed out so far expires (clients must fetch the message again).
    void expire_references() { ++_generation; }

    // --- uploads ---------------------------------------------------------------------------------
    // Keeps one part; `total_parts` is -1 for small files. Throws SimRpcError for parts Telegram
    // refuses (too big, numbered out of range).
    void save_part(qint64 account, qint64 file_id, int part, int total_parts, const QByteArray &bytes);
    // The bytes of an uploaded InputFile (inputFile / inputFileBig), checked as Telegram checks them:
    // every part present, equal part sizes, the small-file limit, the MD5 checksum when given.
    QByteArray uploaded(qint64 account, const TlObject &input_file) const;
    // The name the uploader gave the file.
    static QString uploaded_name(const TlObject &input_file);

private:
    struct Upload {
        std::map<int, QByteArray> parts;
        int total_parts = -1;  // big files only
    };

    qint64 _next_id = 7000000001;
    int _generation = 1;
    std::map<qint64, SimPhoto> _photos;
    std::map<qint64, SimDocument> _documents;
    std::map<std::pair<qint64, qint64>, Upload> _uploads;  // (account, file id)
    std::map<qint64, int> _home_dcs;                        // files stored away from DC 2
};

}  // namespace tg::sim
