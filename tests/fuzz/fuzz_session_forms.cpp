// libFuzzer target for the session forms of other tools (built by scripts/fuzz with clang;
// tests/fuzz/session_forms.fuzz).
//
// The first byte picks how the rest is read: as a string session, or as the data of a Telegram
// Desktop key file inside a sound TDF container (its checksum made to match). A refusal (AppError)
// is the expected outcome for most inputs; a string that decodes must encode and decode to the same
// session. Anything else (a crash, a sanitizer report, an allocation the input's length fields ask
// for) is a finding.

#include "fuzz_support.h"
#include "telegram/session/session_string.h"
#include "telegram/session/tdata_reader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdint>

namespace {

QByteArray tdf(const QByteArray &data) {
    QByteArray version(4, '\0');
    qToLittleEndian<qint32>(4000000, version.data());
    QByteArray length(4, '\0');
    qToLittleEndian<qint32>(qint32(data.size()), length.data());
    return QByteArrayLiteral("TDF$") + version + data +
           QCryptographicHash::hash(data + length + version + QByteArrayLiteral("TDF$"),
                                    QCryptographicHash::Md5);
}

void write_seeds(const QString &dir) {
    tg::SessionDc dc;
    dc.dc_id = 2;
    dc.server_address = QStringLiteral("149.154.167.51");
    dc.port = 443;
    dc.auth_key = QByteArray(256, 'k');
    write_fuzz_seed(dir, QStringLiteral("v7"), 0, tg::SessionString::encode(dc).toLatin1());
    QByteArray other(271, '\0');
    other[0] = 2;
    write_fuzz_seed(dir, QStringLiteral("other"), 0,
                    other.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QByteArray key_file;
    for (const QByteArray &part : {QByteArray(32, 's'), QByteArray(288, 'e'), QByteArray(32, 'i')}) {
        QByteArray length(4, '\0');
        qToBigEndian<quint32>(quint32(part.size()), length.data());
        key_file += length + part;
    }
    write_fuzz_seed(dir, QStringLiteral("key"), 1, key_file);
}

// The folder the key file is written into for each input, made once for the whole run.
QString tdata_dir() {
    static QTemporaryDir folder;
    return folder.path();
}

}  // namespace

void write_fuzz_seeds(const QString &dir) {
    write_seeds(dir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] % 2 == 0) {
        tg::ImportedSession decoded;
        tg::SessionString::Form form{};
        try {
            decoded = tg::SessionString::decode(QString::fromLatin1(input), &form);
        } catch (const AppError &) {
            return 0;
        }
        fuzz_check(decoded.auth_key.size() == 256);
        if (form == tg::SessionString::Form::V7) {
            tg::SessionDc dc;
            dc.dc_id = decoded.dc_id;
            dc.server_address = decoded.server_address;
            dc.port = decoded.port;
            dc.auth_key = decoded.auth_key;
            const tg::ImportedSession again = tg::SessionString::decode(tg::SessionString::encode(dc));
            fuzz_check(again.dc_id == decoded.dc_id && again.auth_key == decoded.auth_key &&
                       again.port == decoded.port);
        }
        return 0;
    }
    QFile key(QDir(tdata_dir()).filePath(QStringLiteral("key_datas")));
    if (!key.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    key.write(tdf(input));
    key.close();
    try {
        (void)tg::TdataReader::read(tdata_dir());
    } catch (const AppError &) {
    }
    return 0;
}
