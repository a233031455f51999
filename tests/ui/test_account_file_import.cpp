// "导入账号文件" of the add-account dialog: a picked Telegram Desktop folder or string file becomes an
// account; a passcode is asked for once; what cannot be read is told on the dialog by its name.

#include "../accounts/session_fixture.h"
#include "support/coro_harness.h"
#include "support/session_forms.h"
#include "ui/dialogs/account_file_import.h"
#include "ui/dialogs/add_account_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace std::chrono_literals;
using namespace test_support;

class TestAccountFileImport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void picked_folders_and_files_are_imported_data() {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QStringList>("passcodes");  // answers to the passcode question, in order
        QTest::addColumn<int>("asked");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("accounts");
        QTest::newRow("tdata without passcode")
            << QStringLiteral("tdata") << QStringList{} << 0 << QStringLiteral("已导入账号：shop")
            << QStringList{QStringLiteral("shop")};
        QTest::newRow("tdata with passcode")
            << QStringLiteral("tdata pw") << QStringList{QStringLiteral("pw")} << 1
            << QStringLiteral("已导入账号：shop") << QStringList{QStringLiteral("shop")};
        QTest::newRow("wrong passcode") << QStringLiteral("tdata pw") << QStringList{QStringLiteral("PW")}
                                        << 1 << QStringLiteral("本地密码错误") << QStringList{};
        QTest::newRow("passcode not given") << QStringLiteral("tdata pw") << QStringList{} << 1
                                            << QStringLiteral("key_datas") << QStringList{};
        QTest::newRow("truncated tdata") << QStringLiteral("tdata truncated") << QStringList{} << 0
                                         << QStringLiteral("账号文件无法导入") << QStringList{};
        QTest::newRow("string file") << QStringLiteral("string") << QStringList{} << 0
                                     << QStringLiteral("已导入账号：bought")
                                     << QStringList{QStringLiteral("bought")};
    }
    void picked_folders_and_files_are_imported() {
        SKIP_WITHOUT_PYTHON3();
        QFETCH(QString, fixture);
        QFETCH(QStringList, passcodes);
        QFETCH(int, asked);
        QFETCH(QString, shown);
        QFETCH(QStringList, accounts);
        SessionFixture f;
        const QString key = QString::fromLatin1(QByteArray(256, 'z').toHex());
        QString source;
        QByteArray out;
        if (fixture.startsWith(QLatin1String("tdata"))) {
            source = f.root.file(QStringLiteral("downloads/shop/tdata"));
            QVERIFY(session_forms({QStringLiteral("tdata"), source,
                                   fixture == QLatin1String("tdata pw") ? QStringLiteral("pw") : QString(),
                                   QStringLiteral("2:77:") + key},
                                  &out));
            if (fixture == QLatin1String("tdata truncated")) {
                QFile file(QDir(source).filePath(QStringLiteral("key_datas")));
                QVERIFY(file.resize(50));
            }
            // The folder holding tdata is picked, as operators keep them.
            source = f.root.file(QStringLiteral("downloads/shop"));
        } else {
            QVERIFY(session_forms({QStringLiteral("other-string"), QStringLiteral("new"), QStringLiteral("2"),
                                   key, QStringLiteral("77"), QStringLiteral("2040")},
                                  &out));
            source = f.root.file(QStringLiteral("downloads/bought.txt"));
            SessionFixture::write_file(source, out);
        }
        SessionManager &m = f.start();
        AddAccountDialog dialog(&m, {}, QStringLiteral("workbench"));
        int prompts = 0;
        dialog.file_import()->set_source_picker([&](QWidget *) { return source; });
        dialog.file_import()->set_passcode_prompt([&](QWidget *, const QString &) -> std::optional<QString> {
            if (prompts >= passcodes.size()) {
                ++prompts;
                return std::nullopt;
            }
            return passcodes.at(prompts++);
        });
        QSignalSpy finished(dialog.file_import(), &AccountFileImport::finished);
        QCOMPARE(dialog.import_btn->text(), QStringLiteral("导入账号文件"));
        QTest::mouseClick(dialog.import_btn, Qt::LeftButton);
        // Under load the whole import can end inside the click's own event processing, before a
        // wait() would start listening: count what the spy already holds.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(prompts, asked);
        QVERIFY2(dialog.status_label->text().contains(shown), qPrintable(dialog.status_label->text()));
        QStringList listed;
        for (const AccountRecord &record : m.list_all_accounts())
            listed << record.session_name;
        QCOMPARE(listed, accounts);
        QCOMPARE(finished.first().first().toStringList(), accounts);
    }
};

QTEST_MAIN(TestAccountFileImport)
#include "test_account_file_import.moc"
