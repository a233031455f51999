#include "core/app_error.h"
#include "update_fixture.h"
#include "updater/update_manifest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace update_fixture;

namespace {

void write_text(const QString &path, const QByteArray &data) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

QByteArray read_text(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ToolRun {
    int exit_code = -1;
    QString error;
};

ToolRun run_tool(const QStringList &arguments) {
    QProcess tool;
    tool.start(QStringLiteral(TESSALINE_SIGN_TOOL), arguments);
    if (!tool.waitForFinished(20000))
        return {};
    return {tool.exitCode(), QString::fromLocal8Bit(tool.readAllStandardError())};
}

QByteArray draft(const QString &version, qint64 version_code = 0) {
    QJsonObject manifest{{"version", version},
                         {"download_url", "https://updates.example.test/client.zip"},
                         {"notes", QJsonArray{"新版本"}}};
    if (version_code != 0)
        manifest.insert("version_code", version_code);
    return QJsonDocument(manifest).toJson();
}

}  // namespace

class TestSignManifestTool : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Signed by the maker's tool, verified by the program with the matching public key.
    void signed_by_the_tool_verified_by_the_program() {
        QTemporaryDir temp;
        const Ed25519Keys keys = generate_keys();
        write_text(temp.filePath("maker.pem"), keys.private_pem);
        write_text(temp.filePath("draft.json"), draft("V1.2.5"));
        write_zip(temp.filePath("client.zip"), {{"_internal/x", "x"}, {"Qelvora · Tessaline V1.2.5.exe", "p"}});

        const ToolRun run = run_tool({"--key", temp.filePath("maker.pem"), "--manifest", temp.filePath("draft.json"),
                                      "--out", temp.filePath("update.json"), "--first-release", "--package",
                                      temp.filePath("client.zip")});
        QVERIFY2(run.exit_code == 0, qPrintable(run.error));
        const QByteArray published = read_text(temp.filePath("update.json"));
        QVERIFY(published.contains("\"version_code\": 1002005"));

        const UpdateInfo info =
            parse_update_manifest(published, QUrl("https://updates.example.test/update.json"), keys.public_pem);
        QCOMPARE(info.version_code, qint64(1002005));
        QCOMPARE(info.sha256, sha256_hex(read_text(temp.filePath("client.zip"))));
        QCOMPARE(info.size, QFileInfo(temp.filePath("client.zip")).size());
        QCOMPARE(info.notes, QStringList{"新版本"});

        // Another key does not verify it.
        try {
            parse_update_manifest(published, QUrl("https://u.test/update.json"), generate_keys().public_pem);
            QFAIL("verified with a foreign key");
        } catch (const AppError &error) {
            QCOMPARE(error.text(), MANIFEST_BAD_SIGNATURE_TEXT);
        }
    }

    void versions_must_rise_data() {
        QTest::addColumn<QByteArray>("next");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("higher") << draft("V1.2.6") << true;
        QTest::newRow("same version") << draft("V1.2.5") << false;
        QTest::newRow("V2.0 reads as 2000") << draft("V2.0") << false;
        QTest::newRow("V2.0 with an explicit code") << draft("V2.0", 2000000000) << true;
        QTest::newRow("explicit code below") << draft("V9.9.9", 1002004) << false;
    }
    void versions_must_rise() {
        QFETCH(QByteArray, next);
        QFETCH(bool, accepted);
        QTemporaryDir temp;
        const Ed25519Keys keys = generate_keys();
        write_text(temp.filePath("maker.pem"), keys.private_pem);
        QJsonObject previous = QJsonDocument::fromJson(draft("V1.2.5")).object();
        previous.insert("sha256", "00");
        write_text(temp.filePath("previous.json"), QJsonDocument(sign_raw(previous, keys.private_pem)).toJson());
        QJsonObject next_object = QJsonDocument::fromJson(next).object();
        next_object.insert("sha256", "ab");
        write_text(temp.filePath("draft.json"), QJsonDocument(next_object).toJson());
        write_zip(temp.filePath("client.zip"), {{"_internal/x", "x"}});

        const ToolRun run = run_tool({"--key", temp.filePath("maker.pem"), "--manifest", temp.filePath("draft.json"),
                                      "--out", temp.filePath("update.json"), "--previous", temp.filePath("previous.json"),
                                      "--package", temp.filePath("client.zip")});
        QCOMPARE(run.exit_code == 0, accepted);
        QCOMPARE(QFile::exists(temp.filePath("update.json")), accepted);
        if (!accepted)
            QVERIFY2(run.error.contains("不高于"), qPrintable(run.error));
    }

    void refuses_without_a_previous_release_or_a_key() {
        QTemporaryDir temp;
        const Ed25519Keys keys = generate_keys();
        write_text(temp.filePath("maker.pem"), keys.private_pem);
        write_text(temp.filePath("public.pem"), keys.public_pem);
        QJsonObject manifest = QJsonDocument::fromJson(draft("V1.2.5")).object();
        manifest.insert("sha256", "ab");
        write_text(temp.filePath("draft.json"), QJsonDocument(manifest).toJson());
        write_zip(temp.filePath("client.zip"), {{"_internal/x", "x"}});
        const QStringList common = {"--manifest", temp.filePath("draft.json"), "--out", temp.filePath("update.json"),
                                    "--package", temp.filePath("client.zip")};

        QVERIFY(run_tool(QStringList{"--key", temp.filePath("maker.pem")} + common).exit_code != 0);
        // The public key cannot sign.
        const ToolRun with_public = run_tool(QStringList{"--key", temp.filePath("public.pem"), "--first-release"} + common);
        QVERIFY(with_public.exit_code != 0);
        QVERIFY(!QFile::exists(temp.filePath("update.json")));
        // A manifest of another product is not signed.
        manifest.insert("product_id", "another-product");
        write_text(temp.filePath("draft.json"), QJsonDocument(manifest).toJson());
        QVERIFY(run_tool(QStringList{"--key", temp.filePath("maker.pem"), "--first-release"} + common).exit_code != 0);
        QVERIFY(!QFile::exists(temp.filePath("update.json")));
    }

    // The tool signs nothing the program would refuse: a repeated key, a field of the wrong type, or
    // a manifest without the package whose size bounds the download.
    void refuses_what_the_program_refuses_data() {
        QTest::addColumn<QByteArray>("draft_text");
        QTest::addColumn<bool>("with_package");
        QTest::addColumn<QString>("expected");
        const QByteArray good = "{\"version\": \"V1.2.5\", \"download_url\": \"https://u.test/c.zip\"";
        QTest::newRow("signed") << good + "}" << true << "";
        QTest::newRow("no package") << good + "}" << false << "--package";
        QTest::newRow("repeated download_url")
            << QByteArray("{\"download_url\": \"https://evil.test/x.zip\", \"version\": \"V1.2.5\", "
                          "\"download_url\": \"https://u.test/c.zip\"}")
            << true << MANIFEST_DUPLICATE_KEY_TEXT;
        QTest::newRow("repeated nested key") << good + ", \"extra\": {\"a\": 1, \"a\": 2}}" << true << MANIFEST_DUPLICATE_KEY_TEXT;
        QTest::newRow("mandatory 1") << good + ", \"mandatory\": 1}" << true << MANIFEST_FIELD_TYPE_TEXT.arg("mandatory");
        QTest::newRow("force \"true\"") << good + ", \"force\": \"true\"}" << true << MANIFEST_FIELD_TYPE_TEXT.arg("force");
        QTest::newRow("version_code as text") << good + ", \"version_code\": \"1002005\"}" << true
                                              << MANIFEST_FIELD_TYPE_TEXT.arg("version_code");
        QTest::newRow("notes not texts") << good + ", \"notes\": [1]}" << true << MANIFEST_FIELD_TYPE_TEXT.arg("notes");
    }
    void refuses_what_the_program_refuses() {
        QFETCH(QByteArray, draft_text);
        QFETCH(bool, with_package);
        QFETCH(QString, expected);
        QTemporaryDir temp;
        const Ed25519Keys keys = generate_keys();
        write_text(temp.filePath("maker.pem"), keys.private_pem);
        write_text(temp.filePath("draft.json"), draft_text);
        write_zip(temp.filePath("client.zip"), {{"_internal/x", "x"}});
        QStringList arguments = {"--key", temp.filePath("maker.pem"), "--manifest", temp.filePath("draft.json"),
                                 "--out", temp.filePath("update.json"), "--first-release"};
        if (with_package)
            arguments << "--package" << temp.filePath("client.zip");
        const ToolRun run = run_tool(arguments);
        if (expected.isEmpty()) {
            QVERIFY2(run.exit_code == 0, qPrintable(run.error));
            const UpdateInfo info = parse_update_manifest(read_text(temp.filePath("update.json")),
                                                          QUrl("https://u.test/update.json"), keys.public_pem);
            QCOMPARE(info.size, QFileInfo(temp.filePath("client.zip")).size());
            return;
        }
        QVERIFY(run.exit_code != 0);
        QVERIFY2(run.error.contains(expected), qPrintable(run.error));
        QVERIFY(!QFile::exists(temp.filePath("update.json")));
    }
};

QTEST_GUILESS_MAIN(TestSignManifestTool)
#include "test_sign_manifest_tool.moc"
