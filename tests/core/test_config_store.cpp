/*
 * Checks how the JSON configuration is read, merged with defaults and written back, and how the
 * API hash inside it is sealed and opened again. Tests that use the file first build a TempRoot
 * and a KeyDir, then plant raw bytes with write_config or save through the store, and finally
 * compare what the store returns with what lies on disk. The key folder is chosen by a
 * process-wide environment variable, so a KeyDir has to exist before the first call that seals or
 * opens a hash and has to outlive the last one.
 */
#include "core/app_error.h"
#include "core/config_store.h"
#include "core/credential_protection.h"
#include "core/logger.h"
#include "core/paths.h"
#include "support/temp_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The local QFile closes on return, so the bytes have reached the file before the code under test
// opens it.
void write_config(const QByteArray &text) {
    QFile file(config_path());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// Returns the raw bytes rather than parsed JSON, so that tests can check indentation, escaping and
// the absence of a secret's text. A file that can't be opened gives an empty array.
QByteArray read_config() {
    QFile file(config_path());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Points the credential key at a folder of the test's own for the object's lifetime.
class KeyDir {
public:
    // The old value is captured in the initialiser list, before the body overwrites the variable.
    // The "keys" subfolder isn't created here, which leaves creating it to the first save.
    KeyDir() : _previous(qgetenv("TESSALINE_KEY_DIR")) { use(_dir.path() + "/keys"); }
    // A destructor body runs before the members are destroyed, so the variable is put back before
    // the temporary folder is removed.
    ~KeyDir() { qputenv("TESSALINE_KEY_DIR", _previous); }
    // May be called again in the middle of a test: moving to an empty folder makes values sealed
    // earlier look as if they belonged to someone else's key.
    void use(const QString &path) { qputenv("TESSALINE_KEY_DIR", QFile::encodeName(path)); }
    QString base() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    QByteArray _previous;
};

}  // namespace

// QtTest runs the private slots by itself. A slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row with fresh guard objects.
class TestConfigStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The first two columns describe the file to plant and the rest what must come out of it. An
    // empty extra_key means that the row makes no claim about unknown keys.
    void reading_merges_the_file_over_the_defaults_data() {
        QTest::addColumn<bool>("write_file");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("api_id");
        QTest::addColumn<QString>("api_hash");
        QTest::addColumn<QByteArray>("ui_json");
        QTest::addColumn<QString>("extra_key");

        const QByteArray default_ui = R"({"theme":"telegram_dark"})";
        QTest::newRow("no file") << false << QByteArray() << qint64(0) << "" << default_ui << "";
        QTest::newRow("empty file") << true << QByteArray() << qint64(0) << "" << default_ui << "";
        // The text is valid JSON, but its top level is an array, so the api_id of 1 inside must
        // not be picked up and the result is the same as with no file.
        QTest::newRow("array") << true << QByteArray(R"([{"api_id":1}])") << qint64(0) << "" << default_ui
                               << "";
        // Text that doesn't parse yields the defaults instead of an error.
        QTest::newRow("invalid json")
            << true << QByteArray("{api_configs: [") << qint64(0) << "" << default_ui << "";
        QTest::newRow("no entries") << true << QByteArray(R"({"api_configs":[]})") << qint64(0) << ""
                                    << default_ui << "";
        QTest::newRow("id as text, hash with blanks")
            << true << QByteArray(R"({"api_configs":[{"api_id":"12345","api_hash":"  abcdef  "}]})")
            << qint64(12345) << "abcdef" << default_ui << "";
        QTest::newRow("id as number")
            << true << QByteArray(R"({"api_configs":[{"api_id":777,"api_hash":"h"}]})") << qint64(777) << "h"
            << default_ui << "";
        // An id that isn't a number reads as 0 while the hash beside it is still returned, so the
        // pair (0, "h") must count as having no credentials.
        QTest::newRow("id a word") << true
                                   << QByteArray(R"({"api_configs":[{"api_id":"abc","api_hash":"h"}]})")
                                   << qint64(0) << "h" << default_ui << "";
        QTest::newRow("id empty, hash missing") << true << QByteArray(R"({"api_configs":[{"api_id":""}]})")
                                                << qint64(0) << "" << default_ui << "";
        QTest::newRow("only the first entry counts")
            << true
            << QByteArray(R"({"api_configs":[{"api_id":5,"api_hash":"a"},{"api_id":6,"api_hash":"b"}]})")
            << qint64(5) << "a" << default_ui << "";
        // A ui value of the wrong type is replaced by the default object.
        QTest::newRow("ui a number") << true << QByteArray(R"({"ui":3})") << qint64(0) << "" << default_ui
                                     << "";
        // An empty object has the right type and therefore replaces the default as a whole: the
        // theme isn't merged back in.
        QTest::newRow("ui empty object kept")
            << true << QByteArray(R"({"ui":{}})") << qint64(0) << "" << QByteArray("{}") << "";
        QTest::newRow("unknown key kept")
            << true << QByteArray(R"({"operator":"张三"})") << qint64(0) << "" << default_ui << "operator";
    }

    void reading_merges_the_file_over_the_defaults() {
        QFETCH(bool, write_file);
        QFETCH(QByteArray, content);
        QFETCH(qint64, api_id);
        QFETCH(QString, api_hash);
        QFETCH(QByteArray, ui_json);
        QFETCH(QString, extra_key);
        test_support::TempRoot root;
        KeyDir keys;
        if (write_file)
            write_config(content);

        const QJsonObject config = load_config();
        QVERIFY(config.value("api_configs").isArray());
        // Both sides are compared as parsed objects, so key order and spacing don't matter.
        QCOMPARE(config.value("ui").toObject(), QJsonDocument::fromJson(ui_json).object());
        if (!extra_key.isEmpty())
            QVERIFY(config.contains(extra_key));
        const auto [id, hash] = get_api_credentials();
        QCOMPARE(id, api_id);
        QCOMPARE(hash, api_hash);
        // Both halves are needed: 777 with "h" counts, whereas 0 with "h" or 12345 with an empty
        // hash would not.
        QCOMPARE(has_api_credentials(), api_id != 0 && !api_hash.isEmpty());
    }

    void saving_credentials_keeps_the_rest_of_the_file() {
        test_support::TempRoot root;
        KeyDir keys;
        // The planted file has a second entry, an unknown top-level key and an extra ui key, so
        // that the checks below can tell what a save replaces from what it carries over.
        write_config(R"({"api_configs":[{"api_id":1,"api_hash":"old"},{"api_id":2,"api_hash":"second"}],)"
                     R"("operator":"张三","ui":{"theme":"telegram_dark","zoom":2}})");

        const QString path =
            save_api_credentials(QStringLiteral(" 0012345 "), QStringLiteral("  0123abcdef  "));
        // Canonical paths are compared because a temporary folder may be reached through a
        // symbolic link, which would make equal files differ as text.
        QCOMPARE(QFileInfo(path).canonicalFilePath(), QFileInfo(config_path()).canonicalFilePath());

        const QByteArray text = read_config();
        const QJsonObject stored = QJsonDocument::fromJson(text).object();
        QCOMPARE(stored.value("operator").toString(), QStringLiteral("张三"));
        QCOMPARE(stored.value("ui").toObject().value("zoom").toInt(), 2);
        const QJsonArray entries = stored.value("api_configs").toArray();
        // A save replaces the whole array, so the two planted entries become one and "second" is
        // gone.
        QCOMPARE(entries.size(), 1);
        // toInteger() gives 0 for a JSON string, so this also proves that " 0012345 " was stored
        // as the number 12345 and not as text.
        QCOMPARE(entries.first().toObject().value("api_id").toInteger(), 12345);
        // The hash never sits in the file in clear, but reads back as typed (trimmed).
        const QString stored_hash = entries.first().toObject().value("api_hash").toString();
        QVERIFY(is_protected_credential(stored_hash));
        QVERIFY(!text.contains("0123abcdef"));
        QCOMPARE(get_api_credentials(), std::make_pair(qint64(12345), QStringLiteral("0123abcdef")));
        QVERIFY(has_api_credentials());

        // Two-space indentation and non-ASCII written as itself.
        QVERIFY(text.contains("\n  \"api_configs\": [\n    {\n      \"api_"));
        QVERIFY(text.contains(QStringLiteral("\"张三\"").toUtf8()));
        QVERIFY(!text.contains("\\u"));
    }

    void a_non_numeric_id_writes_nothing_data() {
        QTest::addColumn<QString>("api_id");
        QTest::newRow("letter") << "12a45";
        QTest::newRow("empty") << "";
        QTest::newRow("fraction") << "12.5";
    }

    void a_non_numeric_id_writes_nothing() {
        QFETCH(QString, api_id);
        test_support::TempRoot root;
        KeyDir keys;
        const QByteArray before = R"({"api_configs":[{"api_id":9,"api_hash":"keep"}]})";
        write_config(before);
        // The id must be rejected before the file is opened for writing, since a late check could
        // leave it truncated. The comparison below is byte for byte for that reason.
        QVERIFY_THROWS_EXCEPTION(AppError, save_api_credentials(api_id, QStringLiteral("hash")));
        QCOMPARE(read_config(), before);
    }

    void saving_into_a_missing_root_creates_the_folder() {
        test_support::TempRoot root;
        KeyDir keys;
        const QString nested = root.path() + "/not/yet/there";
        // Set after TempRoot, so this overrides the root for the rest of the test. None of the
        // three nested levels exists yet, and the save has to create them all.
        qputenv("TESSALINE_HOME", QFile::encodeName(nested));
        save_api_credentials(QStringLiteral("7"), QStringLiteral("h"));
        QVERIFY(QFile::exists(nested + "/config.json"));
        QCOMPARE(get_api_credentials().first, 7);
    }

    void a_plain_hash_is_accepted_and_protected_at_the_next_save() {
        test_support::TempRoot root;
        KeyDir keys;
        write_config(R"({"api_configs":[{"api_id":"42","api_hash":"plainhash"}]})");
        // A hash without a seal is returned as it stands, which keeps a hand-written file usable.
        QCOMPARE(get_api_credentials(), std::make_pair(qint64(42), QStringLiteral("plainhash")));

        const auto [id, hash] = get_api_credentials();
        // Saving the pair just read is what seals it: the text "plainhash" leaves the file, yet
        // the next read still returns it.
        save_api_credentials(QString::number(id), hash);
        QVERIFY(!read_config().contains("plainhash"));
        QCOMPARE(get_api_credentials().second, QStringLiteral("plainhash"));
    }

    void the_key_file_is_private_to_its_owner() {
        test_support::TempRoot root;
        KeyDir keys;
        // The key folder doesn't exist yet, so this first save has to create both the folder and
        // the key.
        save_api_credentials(QStringLiteral("1"), QStringLiteral("secret"));
        const QString dir = keys.base() + "/keys";
        const QFileInfo key_file(dir + "/credential.key");
        QVERIFY(key_file.exists());
        QCOMPARE(key_file.size(), 32);
        // Qt reports the current user's rights in the User bits in addition to the Owner bits.
        // Those are masked out, and what remains must be exactly read and write for the owner,
        // with nothing for group, others or execution.
        QCOMPARE(key_file.permissions() & ~(QFile::ReadUser | QFile::WriteUser),
                 QFile::ReadOwner | QFile::WriteOwner);
        // Just the group and other bits are tested here, because the owner needs the execute bit
        // to enter a folder.
        QCOMPARE(QFileInfo(dir).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                 QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                 QFileDevice::Permissions());
        // The same key is used again rather than replaced.
        const QByteArray key_before = [&] {
            QFile f(key_file.filePath());
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        save_api_credentials(QStringLiteral("1"), QStringLiteral("other"));
        QFile again(key_file.filePath());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), key_before);
    }

    void an_unopenable_hash_reads_as_empty_with_a_warning_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("another user's key") << "other key";
        QTest::newRow("damaged value") << "damaged";
        QTest::newRow("sealed on another platform") << "dpapi";
        QTest::newRow("bad base64") << "bad base64";
    }

    void an_unopenable_hash_reads_as_empty_with_a_warning() {
        QFETCH(QString, case_name);
        test_support::TempRoot root;
        KeyDir keys;
        const QString secret = QStringLiteral("topsecret0123456789");
        save_api_credentials(QStringLiteral("99"), secret);
        // load_config returns the hash in its stored, sealed form, whereas get_api_credentials
        // opens it. That lets the test alter the sealed text and save it again.
        QJsonObject config = load_config();
        QJsonObject entry = config.value("api_configs").toArray().first().toObject();
        const QString sealed = entry.value("api_hash").toString();

        if (case_name == "other key") {
            keys.use(keys.base() + "/someone-else");
            // Opening must not quietly create a key there either.
        } else {
            QString changed = sealed;
            // For "damaged", an 'A' at the chosen place becomes 'B' and any other character
            // becomes 'A', so the text is sure to differ. For "dpapi" the part after the colon is
            // kept under another prefix, and for the last case the prefix is kept and the rest is
            // replaced.
            if (case_name == "damaged")
                changed[changed.size() - 3] = changed[changed.size() - 3] == QLatin1Char('A') ? 'B' : 'A';
            else if (case_name == "dpapi")
                changed = QStringLiteral("dpapi1:") + sealed.mid(sealed.indexOf(':') + 1);
            else
                changed = sealed.left(sealed.indexOf(':') + 1) + QStringLiteral("!!not base64!!");
            // Qt's JSON values are copies, so the changed entry has to be put into a new array and
            // that array into config before saving.
            entry.insert("api_hash", changed);
            config.insert("api_configs", QJsonArray{entry});
            save_config(config);
        }

        QList<LogRecord> records;
        auto connection = connect(&LOGGER, &AppLogger::log_added, this,
                                  [&records](const LogRecord &record) { records.append(record); });
        const auto [id, hash] = get_api_credentials();
        // Runs the event loop while waiting, so a record delivered through a queued signal is also
        // seen.
        QTRY_VERIFY(!records.isEmpty());
        // The lambda refers to the local list, so it must be detached before that list goes out of
        // scope.
        disconnect(connection);

        // The id isn't sealed and survives, but with an empty hash the pair no longer counts as
        // credentials.
        QCOMPARE(id, 99);
        QVERIFY(hash.isEmpty());
        QVERIFY(!has_api_credentials());
        const auto warning = std::find_if(records.begin(), records.end(), [](const LogRecord &r) {
            return r.level == QLatin1String("WARNING");
        });
        QVERIFY(warning != records.end());
        // Neither the plain secret nor a 16-character slice of the sealed text may show up in the
        // log, even though the warning is about that very value.
        for (const LogRecord &record : records) {
            QVERIFY(!record.message.contains(secret));
            QVERIFY(!record.details.contains(secret));
            QVERIFY(!record.message.contains(sealed.mid(10, 16)));
        }
        if (case_name == "other key")
            QVERIFY(!QFile::exists(keys.base() + "/someone-else/credential.key"));
    }

    void values_round_trip_and_each_sealing_differs() {
        // No TempRoot is needed, because this test calls the sealing functions directly and
        // doesn't touch the configuration file.
        KeyDir keys;
        const QString plain = QStringLiteral("密码 with ünïcode");
        const QString first = protect_credential(plain);
        const QString second = protect_credential(plain);
        QVERIFY(first != second);
        QCOMPARE(reveal_credential(first), plain);
        QCOMPARE(reveal_credential(second), plain);
        // An empty string stays empty instead of being sealed, so a missing hash doesn't turn into
        // a value that looks protected.
        QCOMPARE(protect_credential(QString()), QString());
        QCOMPARE(reveal_credential(QStringLiteral("just text")), QStringLiteral("just text"));
        QVERIFY(!is_protected_credential(QStringLiteral("0123abcdef")));
    }
};

// Defines main() with a QCoreApplication, so no display is needed. The .moc include must follow
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestConfigStore)
#include "test_config_store.moc"
