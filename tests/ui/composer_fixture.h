// What the composer tests share: a workbench page over a fake history server and fake sending
// calls that record what they were asked, hold on request and answer as told.
#pragma once

#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "telegram/backend.h"
#include "telegram/errors.h"
#include "ui/message_box_seam.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/composer_controller.h"
#include "ui/workbench/composer_text_edit.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/pending_message_rows.h"
#include "ui/workbench/workbench_page.h"

#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QtTest>

#include <memory>

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

namespace composer_test {

inline const QString SESSION = QStringLiteral("acc000");
inline const QString OTHER_SESSION = QStringLiteral("acc001");

inline MessageRow make_row(qint64 id, bool out = true, const QString &text = {}) {
    MessageRow row;
    row.id = id;
    row.out = out;
    row.text = text.isEmpty() ? QStringLiteral("message %1").arg(id) : text;
    row.date = QDateTime::currentDateTimeUtc();
    return row;
}

inline QList<MessageRow> make_rows(qint64 first, qint64 last) {
    QList<MessageRow> rows;
    for (qint64 id = first; id <= last; ++id)
        rows.append(make_row(id));
    return rows;
}

inline QList<qint64> ids_of(const QList<MessageRow> &rows) {
    QList<qint64> ids;
    for (const MessageRow &row : rows)
        ids.append(row.id);
    return ids;
}

inline QString ref_of(qint64 peer_id) { return QStringLiteral("User:%1").arg(peer_id); }

inline DialogListRow dialog(qint64 peer_id, TlObject entity = {}) {
    DialogListRow row;
    row.peer_id = peer_id;
    row.peer_key = entity.is("channel") ? QStringLiteral("Channel:%1").arg(peer_id) : ref_of(peer_id);
    row.title = QStringLiteral("dialog %1").arg(peer_id);
    row.display_identity = QStringLiteral("known");
    row.entity = entity;
    return row;
}

// The sending calls as a test sees them: what was asked, in which order, whether two overlapped,
// and how each answers.
struct FakeSender {
    enum Mode { Ok, Fail, UnknownAfterLeaving, UnknownBeforeLeaving };
    struct Call {
        QString kind;  // "text", "files", "edit", "pin", "delete"
        QString session;
        QString reference;
        QString text;
        qint64 id = 0;  // reply-to for sends, the message for the others
        QStringList files;
    };
    QList<Call> calls;
    bool held = false;
    Mode mode = Ok;
    // What an UnknownAfterLeaving send fails with (none: OutcomeUnknownError).
    std::exception_ptr error_after_leaving;
    qint64 next_id = 501;
    int in_flight = 0;
    int max_in_flight = 0;
};

inline QCoro::Task<void> fake_wait(FakeSender *fake) {
    ++fake->in_flight;
    fake->max_in_flight = std::max(fake->max_in_flight, fake->in_flight);
    while (fake->held)
        co_await sleep_for(5ms);
    --fake->in_flight;
}

inline QCoro::Task<TlObject> fake_answer(FakeSender *fake, std::shared_ptr<RequestLedger> ledger, QByteArray method) {
    co_await fake_wait(fake);
    switch (fake->mode) {
    case FakeSender::Fail:
        throw AppError(QStringLiteral("对方账号不可用"));
    case FakeSender::UnknownAfterLeaving:
        if (ledger)
            ledger->note(QString::fromLatin1(method));
        if (fake->error_after_leaving)
            std::rethrow_exception(fake->error_after_leaving);
        throw OutcomeUnknownError();
    case FakeSender::UnknownBeforeLeaving:
        throw OutcomeUnknownError();
    case FakeSender::Ok:
        break;
    }
    if (ledger)
        ledger->note(QString::fromLatin1(method));
    co_return TlObject("message", {{"id", int(fake->next_id++)},
                                   {"date", int(QDateTime::currentSecsSinceEpoch())}});
}

inline QCoro::Task<QList<TlObject>> fake_files_answer(FakeSender *fake, std::shared_ptr<RequestLedger> ledger) {
    TlObject sent = co_await fake_answer(fake, std::move(ledger), "messages.sendMedia");
    co_return QList<TlObject>{sent};
}

inline ComposerController::Sender fake_sender(FakeSender *fake) {
    ComposerController::Sender sender;
    sender.send_text = [fake](QString session, QString reference, QString text, int reply_to,
                              std::shared_ptr<RequestLedger> ledger) {
        fake->calls.append({QStringLiteral("text"), session, reference, text, reply_to, {}});
        return fake_answer(fake, std::move(ledger), "messages.sendMessage");
    };
    sender.send_files = [fake](QString session, QString reference, QStringList files, QString caption, int reply_to,
                               std::shared_ptr<RequestLedger> ledger) {
        fake->calls.append({QStringLiteral("files"), session, reference, caption, reply_to, files});
        return fake_files_answer(fake, std::move(ledger));
    };
    sender.edit = [fake](QString session, QString reference, qint64 id, QString text) {
        fake->calls.append({QStringLiteral("edit"), session, reference, text, id, {}});
        return fake_answer(fake, nullptr, "messages.editMessage");
    };
    sender.pin = [fake](QString session, QString reference, qint64 id) {
        fake->calls.append({QStringLiteral("pin"), session, reference, {}, id, {}});
        return fake_answer(fake, nullptr, "messages.updatePinnedMessage");
    };
    sender.remove = [fake](QString session, QString reference, qint64 id) {
        fake->calls.append({QStringLiteral("delete"), session, reference, {}, id, {}});
        return fake_answer(fake, nullptr, "messages.deleteMessages");
    };
    return sender;
}

// Histories the page loads: what each reference holds now.
struct FakeHistories {
    QHash<QString, QList<MessageRow>> rows;
};

inline QCoro::Task<QList<MessageRow>> fake_history(FakeHistories *server, WorkbenchPage::HistoryRequest request) {
    co_return server->rows.value(request.reference);
}

inline QCoro::Task<QList<DialogRow>> no_dialogs() { co_return QList<DialogRow>(); }
inline QCoro::Task<QVariantMap> no_state() { co_return QVariantMap(); }

inline QCoro::Task<void> hold_serial(std::shared_ptr<bool> held) {
    while (*held)
        co_await sleep_for(5ms);
}

struct ComposerFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    FakeSender sender;
    FakeHistories histories;
    QList<MessageBoxRequest> boxes;
    std::unique_ptr<ScopedMessageBoxResponder> responder;
    QMessageBox::StandardButton answer = QMessageBox::Yes;

    ComposerFixture() {
        storage = std::make_shared<Storage>(database_path());
        for (const QString &session : {SESSION, OTHER_SESSION}) {
            AccountRecord record;
            record.session_name = session;
            record.account_type = QStringLiteral("workbench");
            record.phone = QStringLiteral("+15550000");
            storage->upsert_session_account(record);
        }
        responder = std::make_unique<ScopedMessageBoxResponder>([this](const MessageBoxRequest &request) {
            boxes.append(request);
            return answer;
        });
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) { return no_dialogs(); });
        page->set_account_inspector([](QString, bool, bool, OpContext) { return no_state(); });
        page->open_dialogs().set_history_fetcher(
            [this](WorkbenchPage::HistoryRequest request) { return fake_history(&histories, std::move(request)); });
        page->composer().set_sender(fake_sender(&sender));
        page->resize(1400, 900);
        page->show();
        spin_until([this] { return page->runner().is_idle(); }, 3s);
        if (page->current_session() != SESSION)
            page->select_account(SESSION);
        spin_until([this] { return page->runner().is_idle(); }, 3s);
    }
    ~ComposerFixture() {
        sender.held = false;
        page.reset();
        spin_for(20ms);
    }

    ComposerTextEdit *composer() const { return page->ui().composer; }
    QList<MessageRow> stored(qint64 peer_id, const QString &session = SESSION) const {
        return page->store().history(session, peer_id);
    }
    QList<qint64> shown_ids() const { return ids_of(page->message_view()->_current_message_rows()); }
    QString subtitle() const { return page->ui().chat_subtitle->text(); }
    QString status() const { return page->ui().review_statusbar->text(); }

    // Opens the dialog and waits until the server's rows are shown.
    bool open(qint64 peer_id, TlObject entity = {}) { return open_row(dialog(peer_id, entity)); }
    bool open_row(const DialogListRow &row) {
        const qint64 peer_id = row.peer_id;
        if (!histories.rows.contains(row.peer_key))
            histories.rows.insert(row.peer_key, make_rows(peer_id * 10 + 1, peer_id * 10 + 3));
        page->open_dialog(row);
        const QList<qint64> expected = ids_of(histories.rows.value(row.peer_key));
        return spin_until(
            [&] {
                // A send may still be under way: only the dialog's own rows are waited for.
                return !page->message_view()->_message_render_in_progress && shown_ids().mid(0, expected.size()) == expected;
            },
            5s);
    }
    void type_and_press_enter(const QString &text) {
        composer()->setPlainText(text);
        QTest::keyClick(composer(), Qt::Key_Return);
    }
    MessageRow pending_row(qint64 peer_id) const {
        for (const MessageRow &row : stored(peer_id))
            if (is_pending_row(row))
                return row;
        return MessageRow();
    }
    QStringList menu_entries(const MessageRow &row) {
        std::unique_ptr<QMenu> menu(page->composer().build_message_menu(row, page.get()));
        QStringList entries;
        if (menu)
            for (QAction *action : menu->actions())
                entries.append(action->text());
        return entries;
    }
    void trigger(const MessageRow &row, const QString &entry) {
        std::unique_ptr<QMenu> menu(page->composer().build_message_menu(row, page.get()));
        QVERIFY(menu);
        for (QAction *action : menu->actions())
            if (action->text() == entry)
                action->trigger();
    }
};

inline QMimeData *file_drag(const QStringList &paths) {
    auto *data = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls.append(QUrl::fromLocalFile(path));
    data->setUrls(urls);
    return data;
}

}  // namespace composer_test

using namespace composer_test;
