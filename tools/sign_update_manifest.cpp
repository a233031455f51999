// Signs an update manifest with the maker's Ed25519 private key. The key stays with the maker: it is
// read from a file given on the command line and never belongs in the repository.
//
//   tessaline-sign-manifest --key maker_ed25519.pem --manifest draft.json --out update.json
//                           (--previous last_update.json | --first-release) --package client.zip
//
// The package is required: its checksum and size go into the manifest, and the program downloads no
// more than that size. Drafts are read as strictly as the program reads manifests (no repeated keys).

#include "core/app_error.h"
#include "updater/manifest_signing.h"
#include "updater/update_manifest.h"
#include "updater/update_staging.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cstdio>

namespace {

// Loads the whole file into memory. A failed open throws AppError with the path and the system's
// reason, which the catch in main turns into a message and exit code 1.
QByteArray read_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

// Parsing sees only bytes, so its errors can't say which file they concern. Catching and
// rethrowing here puts the path in front, which tells a bad draft from a bad previous manifest.
QJsonObject read_object(const QString &path) {
    try {
        return read_manifest_object(read_file(path));
    } catch (const AppError &error) {
        throw AppError(QStringLiteral("%1: %2").arg(path, error.text()));
    }
}

// Returns the exit code as well as printing, so main can leave with "return fail(...)". The text
// goes to stderr, apart from the success line on stdout.
int fail(const QString &text) {
    std::fprintf(stderr, "tessaline-sign-manifest: %s\n", text.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs a Tessaline update manifest."));
    parser.addHelpOption();
    const QCommandLineOption key({QStringLiteral("k"), QStringLiteral("key")},
                                 QStringLiteral("Ed25519 private key (PEM)."), QStringLiteral("file"));
    const QCommandLineOption manifest({QStringLiteral("m"), QStringLiteral("manifest")},
                                      QStringLiteral("Unsigned manifest (JSON)."), QStringLiteral("file"));
    const QCommandLineOption out({QStringLiteral("o"), QStringLiteral("out")},
                                 QStringLiteral("Signed manifest to write."), QStringLiteral("file"));
    const QCommandLineOption previous(QStringLiteral("previous"),
                                      QStringLiteral("The manifest of the last release; the new version code must be above it."),
                                      QStringLiteral("file"));
    const QCommandLineOption first(QStringLiteral("first-release"),
                                   QStringLiteral("There is no earlier release to compare with."));
    const QCommandLineOption package(QStringLiteral("package"),
                                     QStringLiteral("The update ZIP: its sha256 and size are written into the manifest."),
                                     QStringLiteral("file"));
    parser.addOptions({key, manifest, out, previous, first, package});
    // Ends the process itself for --help, an unknown option or a missing option value, so the
    // checks below only see a command line that parsed.
    parser.process(app);
    if (!parser.isSet(key) || !parser.isSet(manifest) || !parser.isSet(out) || !parser.isSet(package))
        return fail(QStringLiteral("--key, --manifest, --out and --package are required"));
    // The two flags are equal when both are given or when neither is, so this lets through exactly
    // one. Skipping the comparison with an earlier release therefore has to be asked for
    // explicitly.
    if (parser.isSet(previous) == parser.isSet(first))
        return fail(QStringLiteral("give either --previous <last release manifest> or --first-release"));
    try {
        QJsonObject draft = read_object(parser.value(manifest));
        const QString zip = parser.value(package);
        // False for a folder as well as for a missing path, so both stop here before hashing.
        if (!QFileInfo(zip).isFile())
            return fail(QStringLiteral("cannot read %1").arg(zip));
        // insert replaces a value already in the draft, so a stale sha256 or size typed there is
        // lost. Both must be set before signing, since a later change would no longer match the
        // signature.
        draft.insert(QStringLiteral("sha256"), file_sha256(zip));
        draft.insert(QStringLiteral("size"), QFileInfo(zip).size());
        // Stays empty for --first-release, which tells the signing call that there is no earlier
        // version code to compare with.
        std::optional<qint64> previous_code;
        if (parser.isSet(previous))
            previous_code = manifest_version_code(read_object(parser.value(previous)));
        const QJsonObject signed_manifest = sign_update_manifest(draft, read_file(parser.value(key)), previous_code);
        QSaveFile file(parser.value(out));
        const QByteArray text = QJsonDocument(signed_manifest).toJson(QJsonDocument::Indented);
        // The order matters: QSaveFile writes to a temporary file, and only commit puts it in
        // place of the target. A failed open, short write or failed commit leaves an existing
        // output file as it was.
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
            return fail(QStringLiteral("cannot write %1: %2").arg(parser.value(out), file.errorString()));
        std::printf("signed %s version_code %lld\n", parser.value(out).toLocal8Bit().constData(),
                    static_cast<long long>(manifest_version_code(signed_manifest)));
        return 0;
    } catch (const AppError &error) {
        return fail(error.text());
    }
}
