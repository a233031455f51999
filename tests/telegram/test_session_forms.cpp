// Session forms of other tools: strings and files of the widely used Python client checked against
// Telethon itself, both ways; the other Python client's strings and files and Telegram Desktop's
// tdata folders from fixtures built from their published layouts.

#include "support/session_forms.h"
#include "support/temp_root.h"
#include "telegram/session/dc_addresses.h"
#include "telegram/session/foreign_session_file.h"
#include "telegram/session/session_store.h"
#include "telegram/session/session_string.h"
#include "telegram/session/tdata_reader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <QtTest>

using namespace test_support;
using tg::SessionString;

namespace {

QByteArray test_key(char seed) {
    QByteArray key(256, '\0');
    for (int i = 0; i < key.size(); ++i)
        key[i] = char(seed + i * 7);
    return key;
}

// Rewrites a TDF file's data and its checksum, as a tool that damages it on purpose would.
void rewrite_tdf(const QString &path, const std::function<void(QByteArray &)> &change) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    const QByteArray version = bytes.mid(4, 4);
    QByteArray data = bytes.mid(8, bytes.size() - 24);
    change(data);
    QByteArray length(4, '\0');
    qToLittleEndian<qint32>(qint32(data.size()), length.data());
    const QByteArray digest = QCryptographicHash::hash(data + length + version + QByteArrayLiteral("TDF$"),
                                                       QCryptographicHash::Md5);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArrayLiteral("TDF$") + version + data + digest);
}

void truncate_file(const QString &path, qint64 keep) {
    QFile file(path);
    QVERIFY(file.resize(keep));
}

}  // namespace

class TestSessionForms : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void telethon_strings_both_ways_data() {
        QTest::addColumn<int>("dc");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::newRow("ipv4") << 2 << QStringLiteral("149.154.167.51") << 443;
        QTest::newRow("ipv4 other port") << 4 << QStringLiteral("127.0.0.1") << 40123;
        QTest::newRow("ipv6") << 5 << QStringLiteral("2001:67c:4e8:f004::a") << 443;
    }
    void telethon_strings_both_ways() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(int, dc);
        QFETCH(QString, address);
        QFETCH(int, port);
        const QByteArray key = test_key(char(dc));
        QByteArray theirs;
        QVERIFY(session_forms({QStringLiteral("telethon-string-out"), QString::number(dc), address,
                               QString::number(port), QString::fromLatin1(key.toHex())},
                              &theirs));
        SessionString::Form form{};
        const tg::ImportedSession read = SessionString::decode(QString::fromLatin1(theirs), &form);
        QCOMPARE(form, SessionString::Form::V7);
        QCOMPARE(read.dc_id, dc);
        QCOMPARE(read.server_address, address);
        QCOMPARE(read.port, port);
        QCOMPARE(read.auth_key, key);

        tg::SessionDc ours;
        ours.dc_id = dc;
        ours.server_address = address;
        ours.port = port;
        ours.auth_key = key;
        const QString written = SessionString::encode(ours);
        QCOMPARE(written, QString::fromLatin1(theirs));
        QByteArray back;
        QVERIFY(session_forms({QStringLiteral("telethon-string-in"), written}, &back));
        QCOMPARE(back, QStringLiteral("%1 %2 %3 %4")
                           .arg(dc)
                           .arg(address)
                           .arg(port)
                           .arg(QString::fromLatin1(key.toHex()))
                           .toLatin1());
    }

    void telethon_session_files_both_ways() {
        SKIP_WITHOUT_PYTHON3();
        TempRoot root;
        const QByteArray key = test_key('t');
        const QString theirs = root.file(QStringLiteral("theirs"));
        QByteArray out;
        QVERIFY(session_forms(
            {QStringLiteral("telethon-sqlite-out"), theirs, QStringLiteral("4"),
             QStringLiteral("149.154.167.91"), QStringLiteral("443"), QString::fromLatin1(key.toHex())},
            &out));
        QVERIFY(!tg::ForeignSessionFile::is_other_client_file(theirs + QStringLiteral(".session")));
        {
            tg::SessionStore store(theirs);
            QCOMPARE(store.dc().dc_id, 4);
            QCOMPARE(store.dc().server_address, QStringLiteral("149.154.167.91"));
            QCOMPARE(store.dc().port, 443);
            QCOMPARE(store.dc().auth_key, key);
        }

        const QString ours = root.file(QStringLiteral("ours"));
        {
            tg::SessionStore store(ours);
            tg::SessionDc dc;
            dc.dc_id = 3;
            dc.server_address = QStringLiteral("149.154.175.100");
            dc.port = 443;
            dc.auth_key = test_key('o');
            store.set_dc(dc);
            store.set_self_user_id(4242);
            store.close();
        }
        QVERIFY(session_forms({QStringLiteral("telethon-sqlite-in"), ours}, &out));
        QCOMPARE(out, QByteArray("3 149.154.175.100 443 ") + test_key('o').toHex());
    }

    void other_client_strings_data() {
        QTest::addColumn<QString>("form_name");
        QTest::addColumn<int>("form");
        QTest::addColumn<int>("dc");
        QTest::addColumn<qint64>("user");
        QTest::newRow("first release")
            << QStringLiteral("old") << int(SessionString::Form::OtherClientOld) << 1 << qint64(123456789);
        QTest::newRow("64-bit user id")
            << QStringLiteral("old64") << int(SessionString::Form::OtherClientOld64) << 4
            << qint64(6123456789);
        QTest::newRow("with api id") << QStringLiteral("new") << int(SessionString::Form::OtherClient) << 5
                                     << qint64(7012345678);
    }
    void other_client_strings() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(QString, form_name);
        QFETCH(int, form);
        QFETCH(int, dc);
        QFETCH(qint64, user);
        const QByteArray key = test_key('p');
        QByteArray text;
        QVERIFY(
            session_forms({QStringLiteral("other-string"), form_name, QString::number(dc),
                           QString::fromLatin1(key.toHex()), QString::number(user), QStringLiteral("2040")},
                          &text));
        SessionString::Form found{};
        const tg::ImportedSession read =
            SessionString::decode(QStringLiteral("  %1\n").arg(QString::fromLatin1(text)), &found);
        QCOMPARE(int(found), form);
        QCOMPARE(read.dc_id, dc);
        QCOMPARE(read.auth_key, key);
        QCOMPARE(read.user_id, std::optional<qint64>(user));
        QCOMPARE(read.server_address, tg::known_dc_address(dc)->server_address);
        QCOMPARE(read.port, 443);
        QCOMPARE(read.api_id.has_value(), form == int(SessionString::Form::OtherClient));
    }

    void other_client_files_data() {
        QTest::addColumn<bool>("with_api_id");
        QTest::newRow("first layout") << false;
        QTest::newRow("with api id") << true;
    }
    void other_client_files() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(bool, with_api_id);
        TempRoot root;
        const QString path = root.file(QStringLiteral("bought.session"));
        const QByteArray key = test_key('q');
        QStringList args{QStringLiteral("other-sqlite"), path, QStringLiteral("2"),
                         QString::fromLatin1(key.toHex()), QStringLiteral("555000111")};
        if (with_api_id)
            args << QStringLiteral("2040");
        QByteArray out;
        QVERIFY(session_forms(args, &out));
        QVERIFY(tg::ForeignSessionFile::is_other_client_file(path));
        const tg::ImportedSession read = tg::ForeignSessionFile::read(path);
        QCOMPARE(read.dc_id, 2);
        QCOMPARE(read.auth_key, key);
        QCOMPARE(read.user_id, std::optional<qint64>(555000111));
        QCOMPARE(read.api_id, with_api_id ? std::optional<qint64>(2040) : std::nullopt);
        QCOMPARE(read.server_address, QStringLiteral("149.154.167.51"));
        // Opening this program's store on it refuses, and leaves it as it was.
        QVERIFY_THROWS_EXCEPTION(tg::SessionStoreError, tg::SessionStore store(path));
        QVERIFY(tg::ForeignSessionFile::is_other_client_file(path));

        const QString plain = root.file(QStringLiteral("notes.session"));
        QFile notes(plain);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray(200, 'x'));
        notes.close();
        QVERIFY(!tg::ForeignSessionFile::is_other_client_file(plain));
    }

    void strings_that_are_not_sessions_are_refused_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QStringLiteral("  \n");
        QTest::newRow("words") << QStringLiteral("这是备注，不是会话");
        QTest::newRow("short base64") << QStringLiteral("1AAAA");
        QByteArray raw(271, '\0');
        raw[0] = 2;
        raw[5] = 1;  // test mode
        QTest::newRow("test server") << QString::fromLatin1(
            raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        raw[5] = 0;
        raw[0] = 9;
        QTest::newRow("no such dc") << QString::fromLatin1(
            raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QTest::newRow("one byte short")
            << QString::fromLatin1(raw.left(270).toBase64(QByteArray::Base64UrlEncoding));
        QTest::newRow("huge") << QString(5000, QLatin1Char('A'));
    }
    void strings_that_are_not_sessions_are_refused() {
        QFETCH(QString, text);
        try {
            SessionString::decode(text);
            QFAIL("decoded");
        } catch (const AppError &e) {
            const QString why = e.text();
            QVERIFY2(why.contains(QStringLiteral("会话")), qPrintable(why));
        }
    }

    void tdata_folders_are_read() {
        SKIP_WITHOUT_PYTHON3();
        TempRoot root;
        const QString one = root.file(QStringLiteral("one/tdata"));
        QByteArray out;
        QVERIFY(session_forms({QStringLiteral("tdata"), one, QString(),
                               QStringLiteral("2:777000:") + QString::fromLatin1(test_key('a').toHex())},
                              &out));
        QList<tg::ImportedSession> read = tg::TdataReader::read(one);
        QCOMPARE(read.size(), 1);
        QCOMPARE(read[0].dc_id, 2);
        QCOMPARE(read[0].user_id, std::optional<qint64>(777000));
        QCOMPARE(read[0].auth_key, test_key('a'));
        QCOMPARE(read[0].server_address, QStringLiteral("149.154.167.51"));

        // Two accounts behind a passcode: each with its own main data centre's key.
        const QString two = root.file(QStringLiteral("two/tdata"));
        QVERIFY(session_forms({QStringLiteral("tdata"), two, QStringLiteral("口令1"),
                               QStringLiteral("4:6000000001:") + QString::fromLatin1(test_key('b').toHex()),
                               QStringLiteral("1:6000000002:") + QString::fromLatin1(test_key('c').toHex())},
                              &out));
        read = tg::TdataReader::read(two, QStringLiteral("口令1"));
        QCOMPARE(read.size(), 2);
        QCOMPARE(read[0].dc_id, 4);
        QCOMPARE(read[0].auth_key, test_key('b'));
        QCOMPARE(read[1].dc_id, 1);
        QCOMPARE(read[1].user_id, std::optional<qint64>(6000000002));
        QCOMPARE(read[1].auth_key, test_key('c'));
    }

    void hostile_tdata_folders_are_refused_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("wrong_passcode");
        QTest::newRow("wrong passcode") << QStringLiteral("passcode") << QStringLiteral("key_datas") << true;
        QTest::newRow("no passcode given") << QStringLiteral("none") << QStringLiteral("key_datas") << true;
        QTest::newRow("truncated key file")
            << QStringLiteral("truncate key") << QStringLiteral("key_datas") << false;
        QTest::newRow("truncated account file")
            << QStringLiteral("truncate auth") << QStringLiteral("D877F783D5D3EF8Cs") << false;
        QTest::newRow("huge length field") << QStringLiteral("huge") << QStringLiteral("key_datas") << false;
        QTest::newRow("short account list")
            << QStringLiteral("count") << QStringLiteral("key_datas") << false;
        QTest::newRow("no map") << QStringLiteral("no map") << QStringLiteral("map") << false;
    }
    void hostile_tdata_folders_are_refused() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(QString, damage);
        QFETCH(QString, file);
        QFETCH(bool, wrong_passcode);
        TempRoot root;
        const QString folder = root.file(QStringLiteral("acc/tdata"));
        QByteArray out;
        QVERIFY(session_forms({QStringLiteral("tdata"), folder, QStringLiteral("secret"),
                               QStringLiteral("2:1:") + QString::fromLatin1(test_key('h').toHex())},
                              &out));
        const QString key_file = QDir(folder).filePath(QStringLiteral("key_datas"));
        QString passcode = QStringLiteral("secret");
        if (damage == QLatin1String("passcode"))
            passcode = QStringLiteral("Secret");
        else if (damage == QLatin1String("none"))
            passcode.clear();
        else if (damage == QLatin1String("truncate key"))
            truncate_file(key_file, 100);
        else if (damage == QLatin1String("truncate auth"))
            truncate_file(QDir(folder).filePath(QStringLiteral("D877F783D5D3EF8Cs")), 40);
        else if (damage == QLatin1String("huge"))
            rewrite_tdf(key_file, [](QByteArray &data) { qToBigEndian<quint32>(0x7ffffff0u, data.data()); });
        else if (damage == QLatin1String("count"))
            // The key file's last array is the account list; its length field is made to claim more
            // than the file holds.
            rewrite_tdf(key_file, [](QByteArray &data) { data.chop(16); });
        else if (damage == QLatin1String("no map"))
            QVERIFY(QFile::remove(QDir(folder).filePath(QStringLiteral("D877F783D5D3EF8C/maps"))));
        try {
            tg::TdataReader::read(folder, passcode);
            QFAIL("read");
        } catch (const tg::TdataError &e) {
            QVERIFY2(e.text().contains(file), qPrintable(e.text()));
            QCOMPARE(e.wrong_passcode(), wrong_passcode);
        }
    }
};

QTEST_GUILESS_MAIN(TestSessionForms)
#include "test_session_forms.moc"
