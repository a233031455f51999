// "修改资料" on the workbench page: the editor's payload, one editor at a time, a refresh that never
// overwrites what the operator typed, the photo handed over only when a new one was picked, and the
// result on the account card (the page's summary) or the review line.

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/dialogs/account_profile_edit_dialog.h"
#include "ui/message_box_seam.h"
#include "ui/workbench/account_profile_editor.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace {

const QString FIRST = QStringLiteral("acc000");
const QString SECOND = QStringLiteral("acc001");

QCoro::Task<QList<DialogRow>> one_dialog() {
    DialogRow row;
    row.peer_id = 101;
    row.peer_key = QStringLiteral("User:101");
    row.title = QStringLiteral("客户");
    row.is_private = true;
    co_return QList<DialogRow>{row};
}
QCoro::Task<QVariantMap> no_state() {
    co_return QVariantMap();
}

struct Server {
    SelfProfile profile;
    bool hold_fetch = false;
    bool hold_update = false;
    int fetches = 0;
    QList<AccountProfilePayload> updates;
    QStringList warnings;
};

QCoro::Task<SelfProfile> fetch(Server *server) {
    ++server->fetches;
    while (server->hold_fetch)
        co_await sleep_for(5ms);
    const SelfProfile profile = server->profile;
    co_return profile;
}

QCoro::Task<ProfileUpdateResult> update(Server *server, AccountProfilePayload payload) {
    while (server->hold_update)
        co_await sleep_for(5ms);
    server->updates.append(payload);
    // What Telegram now holds.
    server->profile.first_name = payload.first_name;
    server->profile.last_name = payload.last_name;
    server->profile.about = payload.about;
    if (!payload.username.isEmpty())
        server->profile.username = payload.username;
    ProfileUpdateResult result;
    result.warnings = server->warnings;
    co_return result;
}

struct EditFixture {
    test_support::TempRoot root;
    QTemporaryDir dir;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    Server server;
    QStringList boxes;
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request.title + QLatin1Char('|') + request.text);
        return QMessageBox::Ok;
    }};

    EditFixture() {
        storage = std::make_shared<Storage>(database_path());
        for (const QString &name : {FIRST, SECOND}) {
            AccountRecord record;
            record.session_name = name;
            record.account_type = QStringLiteral("workbench");
            record.phone = QStringLiteral("+1555000") + name.right(1);
            storage->upsert_session_account(record);
        }
        QImage photo(QSize(64, 64), QImage::Format_RGB32);
        photo.fill(Qt::darkCyan);
        server.profile.id = 5;
        server.profile.first_name = QStringLiteral("Old");
        server.profile.last_name = QStringLiteral("Name");
        server.profile.username = QStringLiteral("old_name");
        server.profile.about = QStringLiteral("旧简介");
        server.profile.avatar_path = dir.path() + QStringLiteral("/avatar.jpg");
        photo.save(server.profile.avatar_path, "JPG");
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) { return one_dialog(); });
        page->set_account_inspector([](QString, bool, bool, OpContext) { return no_state(); });
        editor()->set_self_profile_fetcher([this](QString, bool, OpContext) { return fetch(&server); });
        editor()->set_profile_updater(
            [this](QString, AccountProfilePayload payload, OpContext) { return update(&server, payload); });
        page->resize(1400, 900);
        page->show();
        spin_until([this] { return page->runner().is_idle(); }, 3s);
    }
    ~EditFixture() {
        server.hold_fetch = server.hold_update = false;
        page.reset();
        spin_for(20ms);
    }

    AccountProfileEditor *editor() const { return page->findChild<AccountProfileEditor *>(); }
    AccountProfileEditDialog *dialog() const { return editor()->editor(); }
    QList<AccountProfileEditDialog *> dialogs() const {
        return page->findChildren<AccountProfileEditDialog *>();
    }
    bool idle() const { return page->runner().is_idle(); }
    void press_edit() { page->ui().edit_current_account_btn->click(); }
};

}  // namespace

class TestAccountProfileEdit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void payload_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("sent_username");
        QTest::newRow("three words") << "  Zhang  San   Feng "
                                     << "zsf_01"
                                     << "Zhang"
                                     << "San Feng"
                                     << "zsf_01";
        QTest::newRow("one word") << "Alice"
                                  << ""
                                  << "Alice"
                                  << ""
                                  << "";
        QTest::newRow("leading at signs") << "李 四"
                                          << " @@li_si "
                                          << "李"
                                          << "四"
                                          << "li_si";
    }

    void payload() {
        QFETCH(QString, name);
        QFETCH(QString, username);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(QString, sent_username);
        AccountProfileEditDialog dialog(QVariantMap{{QStringLiteral("display_name"), QStringLiteral("x")}});
        dialog.name_edit()->setText(name);
        dialog.username_edit()->setText(username);
        dialog.about_edit()->setPlainText(QStringLiteral("  简介  \n"));
        const AccountProfilePayload out = dialog.payload();
        QCOMPARE(out.first_name, first);
        QCOMPARE(out.last_name, last);
        QCOMPARE(out.username, sent_username);
        QCOMPARE(out.about, QStringLiteral("简介"));
    }

    void an_empty_name_is_refused_and_the_editor_stays() {
        QStringList boxes;
        ScopedMessageBoxResponder responder([&](const MessageBoxRequest &request) {
            boxes.append(request.text);
            return QMessageBox::Ok;
        });
        AccountProfileEditDialog dialog(QVariantMap{{QStringLiteral("first_name"), QStringLiteral("A")}});
        dialog.show();
        dialog.name_edit()->setText(QStringLiteral("   "));
        dialog.confirm_button()->click();
        QCOMPARE(boxes, QStringList{QStringLiteral("姓名不能为空。")});
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void pressing_twice_shows_one_editor() {
        EditFixture f;
        f.server.hold_fetch = true;
        f.press_edit();
        QVERIFY(f.dialog() && f.dialog()->isVisible());
        AccountProfileEditDialog *first = f.dialog();
        f.press_edit();
        QCOMPARE(f.dialogs().size(), 1);
        QCOMPARE(f.dialog(), first);
        f.server.hold_fetch = false;
        QVERIFY(spin_until([&] { return f.idle(); }, 3s));
        QCOMPARE(f.server.fetches, 1);
        // Closed, it is gone; the next press makes a new one.
        first->reject();
        QVERIFY(spin_until([&] { return f.dialogs().isEmpty(); }, 2s));
        f.press_edit();
        QCOMPARE(f.dialogs().size(), 1);
    }

    void the_refresh_fills_the_editor_unless_the_operator_typed() {
        {
            EditFixture f;
            f.server.hold_fetch = true;
            f.press_edit();
            QTest::keyClicks(f.dialog()->name_edit(), QStringLiteral(" Typed"));
            const QString typed = f.dialog()->name_edit()->text();
            QVERIFY(f.dialog()->is_dirty());
            f.server.hold_fetch = false;
            QVERIFY(spin_until([&] { return f.idle(); }, 3s));
            QCOMPARE(f.dialog()->name_edit()->text(), typed);
            QVERIFY(f.dialog()->about_edit()->toPlainText() != QStringLiteral("旧简介"));
        }
        {
            EditFixture f;
            f.press_edit();
            QVERIFY(spin_until([&] { return f.idle(); }, 3s));
            QVERIFY(!f.dialog()->is_dirty());  // a refresh is no edit
            QCOMPARE(f.dialog()->name_edit()->text(), QStringLiteral("Old Name"));
            QCOMPARE(f.dialog()->username_edit()->text(), QStringLiteral("old_name"));
            QCOMPARE(f.dialog()->about_edit()->toPlainText(), QStringLiteral("旧简介"));
            QCOMPARE(f.dialog()->avatar_caption()->text(), QStringLiteral("未选择新头像"));
        }
    }

    // Saving hands the photo over only when the operator picked a new one: the photo shown is the
    // account's own, and handing it back would add it again as a new profile photo.
    void a_save_without_a_new_photo_hands_no_photo() {
        EditFixture f;
        f.press_edit();
        QVERIFY(spin_until([&] { return f.idle(); }, 3s));
        f.dialog()->about_edit()->setPlainText(QStringLiteral("新简介"));
        f.dialog()->confirm_button()->click();
        QVERIFY(spin_until([&] { return f.server.updates.size() == 1 && f.idle(); }, 3s));
        QCOMPARE(f.server.updates.first().about, QStringLiteral("新简介"));
        QCOMPARE(f.server.updates.first().avatar_path, QString());
        QCOMPARE(f.server.updates.first().username, QString());  // unchanged: not sent again

        const QString picked = f.dir.path() + QStringLiteral("/new.png");
        QImage(QSize(30, 30), QImage::Format_RGB32).save(picked, "PNG");
        f.press_edit();
        QVERIFY(spin_until([&] { return f.idle(); }, 3s));
        f.dialog()->set_picked_avatar(picked);
        QCOMPARE(f.dialog()->avatar_caption()->text(), QStringLiteral("new.png"));
        f.dialog()->confirm_button()->click();
        QVERIFY(spin_until([&] { return f.server.updates.size() == 2 && f.idle(); }, 3s));
        QCOMPARE(f.server.updates.last().avatar_path, picked);
    }

    // The edit shows on the card (the page's summary) and on the chat line.
    void the_edit_shows_on_the_card() {
        EditFixture f;
        // The account's first dialog sync has shown its dialog.
        QVERIFY(spin_until([&] { return !f.page->dialog_list()->dialog_rows().isEmpty() && f.idle(); }, 5s));
        QSignalSpy summaries(f.page.get(), &WorkbenchPage::account_summary_changed);
        f.press_edit();
        QVERIFY(spin_until([&] { return f.idle(); }, 3s));
        f.dialog()->name_edit()->setText(QStringLiteral("New Person"));
        f.dialog()->about_edit()->setPlainText(QStringLiteral("新的简介"));
        f.server.warnings = {QStringLiteral("用户名未修改：用户名已被占用"), QString()};
        f.dialog()->confirm_button()->click();
        QVERIFY(spin_until([&] { return f.server.updates.size() == 1 && f.idle(); }, 3s));
        QVERIFY(spin_until(
            [&] {
                const QVariantMap last =
                    summaries.isEmpty() ? QVariantMap() : summaries.last().first().toMap();
                return last.value(QStringLiteral("display_name")).toString() == QStringLiteral("New Person");
            },
            3s));
        const QVariantMap last = summaries.last().first().toMap();
        QCOMPARE(last.value(QStringLiteral("session_name")).toString(), FIRST);
        QCOMPARE(last.value(QStringLiteral("about")).toString(), QStringLiteral("新的简介"));
        QCOMPARE(f.page->ui().chat_subtitle->text(),
                 QStringLiteral("资料已更新，用户名未修改：用户名已被占用"));
    }

    // With the account deselected while the update runs, its result goes to the review line.
    void a_result_after_a_switch_goes_to_the_review_line() {
        EditFixture f;
        f.press_edit();
        QVERIFY(spin_until([&] { return f.idle(); }, 3s));
        f.server.hold_update = true;
        f.dialog()->confirm_button()->click();
        spin_for(50ms);
        f.page->select_account(SECOND);
        QCOMPARE(f.page->current_session(), SECOND);
        f.server.hold_update = false;
        QVERIFY(spin_until([&] { return f.server.updates.size() == 1; }, 3s));
        QVERIFY(spin_until(
            [&] { return f.page->ui().review_statusbar->text() == QStringLiteral("本账号资料已更新"); }, 3s));
        QVERIFY(f.page->ui().chat_subtitle->text() != QStringLiteral("本账号资料已更新"));
    }

    void no_account_selected_is_told() {
        QStringList boxes;
        ScopedMessageBoxResponder responder([&](const MessageBoxRequest &request) {
            boxes.append(request.text);
            return QMessageBox::Ok;
        });
        test_support::TempRoot root;
        auto storage = std::make_shared<Storage>(database_path());
        WorkbenchPage page(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page.ui().edit_current_account_btn->click();
        QCOMPARE(boxes, QStringList{QStringLiteral("请先选择账号。")});
    }
};

QTEST_MAIN(TestAccountProfileEdit)
#include "test_account_profile_edit.moc"
