/*
 * Drives the API settings tab through its own widgets and checks what reaches the screen, the
 * config and the log. Each test makes a fresh root and key directory before its first tab, because
 * the tab reads the stored credentials when it is built. The form checks are table driven: a row
 * fills both fields, one click on save gives one box, and the row's focus value selects the saved
 * or the refused branch.
 */
#include "core/config_store.h"
#include "core/logger.h"
#include "support/key_dir.h"
#include "support/temp_root.h"
#include "ui/config/api_tab.h"
#include "ui/message_box_seam.h"

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using test_support::KeyDir;

class TestApiTab : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fields_start_from_the_stored_credentials() {
        test_support::TempRoot root;
        KeyDir keys;
        {
            // Built and destroyed before anything is stored, so it shows the empty state; the
            // later tab sees the values only because it is constructed after the save.
            ApiTab empty;
            QCOMPARE(empty.api_id_edit->text(), QString());
            QCOMPARE(empty.api_hash_edit->text(), QString());
        }
        save_api_credentials(QStringLiteral("4321"), QStringLiteral("abcd"));
        ApiTab tab;
        QCOMPARE(tab.api_id_edit->text(), QStringLiteral("4321"));
        QCOMPARE(tab.api_hash_edit->text(), QStringLiteral("abcd"));
        QCOMPARE(tab.api_hash_edit->echoMode(), QLineEdit::Password);
    }

    void checks_run_in_order_data() {
        QTest::addColumn<QString>("id_text");
        QTest::addColumn<QString>("hash_text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");  // "id", "hash" or "" when saved

        const QString digits = QStringLiteral("API ID 必须是纯数字。");
        const QString positive = QStringLiteral("API ID 必须大于 0。");
        const QString hash_empty = QStringLiteral("API HASH 不能为空。");
        QTest::newRow("letter in id") << "12a3"
                                      << "hash" << digits << "id";
        QTest::newRow("empty id") << ""
                                  << "hash" << digits << "id";
        QTest::newRow("id checked before hash") << "abc"
                                                << "" << digits << "id";
        QTest::newRow("zero") << "0"
                              << "hash" << positive << "id";
        // The hash is empty too, yet the message is about the id: the sign of the id is checked
        // before the hash is looked at.
        QTest::newRow("negative") << "-5"
                                  << "" << positive << "id";
        QTest::newRow("empty hash") << "12"
                                    << "" << hash_empty << "hash";
        QTest::newRow("blank hash") << "12"
                                    << "   " << hash_empty << "hash";
        // Both values are trimmed and the id is read as a number, so " 0012 " is stored as 12 and
        // "  abcdef  " as "abcdef".
        QTest::newRow("saved") << " 0012 "
                               << "  abcdef  "
                               << ""
                               << "";
    }

    void checks_run_in_order() {
        QFETCH(QString, id_text);
        QFETCH(QString, hash_text);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        test_support::TempRoot root;
        KeyDir keys;

        QList<MessageBoxRequest> boxes;
        ScopedMessageBoxResponder responder([&boxes](const MessageBoxRequest &request) {
            boxes.append(request);
            return QMessageBox::Ok;
        });
        QStringList logged;
        // Other modules may log during the test, so only "config" lines are kept; a refused row
        // must leave this list empty.
        auto connection = connect(&LOGGER, &AppLogger::log_added, this, [&logged](const LogRecord &record) {
            if (record.module == QLatin1String("config"))
                logged.append(record.message);
        });

        ApiTab tab;
        tab.show();
        tab.api_id_edit->setText(id_text);
        tab.api_hash_edit->setText(hash_text);
        QTest::mouseClick(tab.save_btn, Qt::LeftButton);
        QTRY_COMPARE(boxes.size(), 1);
        disconnect(connection);

        // An empty focus column marks the row that saves. Its branch returns early, so the checks
        // below apply to refused input only.
        if (focus.isEmpty()) {
            QCOMPARE(boxes[0].icon, QMessageBox::Information);
            QCOMPARE(boxes[0].title, QStringLiteral("成功"));
            QCOMPARE(boxes[0].text, QStringLiteral("API 设置已保存。"));
            QCOMPARE(get_api_credentials(), std::make_pair(qint64(12), QStringLiteral("abcdef")));
            QVERIFY(logged.contains(QStringLiteral("已保存 API 设置")));
            // The fields keep what was typed.
            QCOMPARE(tab.api_id_edit->text(), id_text);
            return;
        }
        QCOMPARE(boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(boxes[0].title, QStringLiteral("输入错误"));
        QCOMPARE(boxes[0].text, message);
        QCOMPARE(tab.focusWidget(), focus == "id" ? tab.api_id_edit : tab.api_hash_edit);
        // A refusal must happen before any write: in the fresh root even the config file does not
        // exist.
        QVERIFY(!QFile::exists(root.file("config.json")));
        QVERIFY(logged.isEmpty());
    }
};

QTEST_MAIN(TestApiTab)
#include "test_api_tab.moc"
