#pragma once

// The workbench page over seams for the chat view's links, buttons and media tests: recorded profile
// lookups, joins, button presses and downloads, the message boxes answered, the desktop opener recorded.

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <memory>
#include "core/app_error.h"
#include "core/async/timing.h"
#include "core/paths.h"
#include "services/message_service.h"
#include "storage/storage.h"
#include "support/coro_harness.h"
#include "support/temp_root.h"
#include "ui/desktop_open.h"
#include "ui/dialogs/media_preview_dialog.h"
#include "ui/dialogs/profile_info_dialog.h"
#include "ui/message_box_seam.h"
#include "ui/widgets/gentle_page_list.h"
#include "ui/widgets/preview_label.h"
#include "ui/workbench/chat_link_controller.h"
#include "ui/workbench/chat_link_targets.h"
#include "ui/workbench/chat_media_controller.h"
#include "ui/workbench/chat_store.h"
#include "ui/workbench/chat_text.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/message_bubble.h"
#include "ui/workbench/message_day_separators.h"
#include "ui/workbench/message_list_view.h"
#include "ui/workbench/workbench_page.h"

namespace chat_link_fixture {

using namespace std::chrono_literals;
using test_support::spin_for;
using test_support::spin_until;

inline const QString SESSION = QStringLiteral("acc000");

inline QCoro::Task<QList<DialogRow>> no_dialogs() {
    co_return QList<DialogRow>();
}
inline QCoro::Task<QVariantMap> no_state() {
    co_return QVariantMap();
}
inline QCoro::Task<QList<MessageRow>> history_of(QList<MessageRow> rows) {
    co_return rows;
}

inline DialogListRow dialog(qint64 peer_id) {
    DialogListRow row;
    row.peer_id = peer_id;
    row.peer_key = QStringLiteral("User:%1").arg(peer_id);
    row.title = QStringLiteral("dialog %1").arg(peer_id);
    row.is_private = true;
    row.display_identity = QStringLiteral("known");
    return row;
}

inline MessageRow text_row(qint64 id, const QString &text = QStringLiteral("hello")) {
    MessageRow row;
    row.id = id;
    row.text = text;
    row.date = QDateTime(QDate(2026, 3, 5), QTime(9, 0), QTimeZone::utc());
    return row;
}

inline QString write_png(const QString &dir, const QString &name, QSize size, QColor colour = Qt::red) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    const QString path = dir + QLatin1Char('/') + name;
    image.save(path, "PNG");
    return path;
}

inline QString write_file(const QString &dir, const QString &name) {
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("MZ payload");
    return path;
}

// What the program would have handed to the desktop.
struct OpenedLog {
    QList<DesktopOpenRequest> requests;
    ScopedDesktopOpener scope{[this](const DesktopOpenRequest &request) {
        requests.append(request);
        return true;
    }};
    QStringList urls(DesktopOpenKind kind) const {
        QStringList out;
        for (const DesktopOpenRequest &request : requests)
            if (request.kind == kind)
                out.append(request.url.toString());
        return out;
    }
};

struct Calls {
    QStringList lookups;
    QStringList joins;
    QStringList presses;
    QStringList downloads;
    bool hold_downloads = false;
    QString download_path;
    PeerProfile profile;
    DialogRow joined;
    bool fail_lookup = false;
};

inline QCoro::Task<PeerProfile> lookup(Calls *calls, QString target) {
    calls->lookups.append(target);
    if (calls->fail_lookup)
        throw AppError(QStringLiteral("用户不存在"));
    const PeerProfile profile = calls->profile;
    co_return profile;
}

inline QCoro::Task<DialogRow> join(Calls *calls, QString target) {
    calls->joins.append(target);
    const DialogRow joined = calls->joined;
    co_return joined;
}

inline QCoro::Task<tg::ButtonAnswer> press(Calls *calls, QString session, QString reference, qint64 id,
                                           int row, int col) {
    calls->presses.append(QStringLiteral("%1|%2|%3|%4|%5").arg(session, reference).arg(id).arg(row).arg(col));
    co_return tg::ButtonAnswer();
}

inline QCoro::Task<QString> download(Calls *calls, QString reference, qint64 id) {
    calls->downloads.append(QStringLiteral("%1|%2").arg(reference).arg(id));
    while (calls->hold_downloads)
        co_await sleep_for(5ms);
    const QString path = calls->download_path;  // a copy: the test compares against its own
    co_return path;
}

struct LinkFixture {
    test_support::TempRoot root;
    std::shared_ptr<Storage> storage;
    std::unique_ptr<WorkbenchPage> page;
    Calls calls;
    QList<MessageRow> history;
    QStringList boxes;
    ScopedMessageBoxResponder responder{[this](const MessageBoxRequest &request) {
        boxes.append(request.title + QLatin1Char('|') + request.text);
        return QMessageBox::Ok;
    }};

    LinkFixture() {
        storage = std::make_shared<Storage>(database_path());
        AccountRecord record;
        record.session_name = SESSION;
        record.account_type = QStringLiteral("workbench");
        record.phone = QStringLiteral("+15550000");
        storage->upsert_session_account(record);
        page = std::make_unique<WorkbenchPage>(storage, nullptr, [] { return QList<ProxyRow>{}; });
        page->set_dialog_fetcher([](QString, OpContext) { return no_dialogs(); });
        page->set_account_inspector([](QString, bool, bool, OpContext) { return no_state(); });
        page->open_dialogs().set_history_fetcher(
            [this](WorkbenchPage::HistoryRequest) { return history_of(history); });
        links()->set_profile_lookup(
            [this](QString, QString target, OpContext) { return lookup(&calls, target); });
        links()->set_dialog_joiner(
            [this](QString, QString target, OpContext) { return join(&calls, target); });
        links()->set_button_presser([this](QString session, QString reference, qint64 id, int row, int col) {
            return press(&calls, session, reference, id, row, col);
        });
        media()->set_media_downloader(
            [this](QString, QString reference, qint64 id) { return download(&calls, reference, id); });
        page->resize(1400, 900);
        page->show();
        spin_until([this] { return page->runner().is_idle(); }, 3s);
    }
    ~LinkFixture() {
        calls.hold_downloads = false;
        page.reset();
        spin_for(20ms);
    }

    ChatLinkController *links() const { return page->findChild<ChatLinkController *>(); }
    ChatMediaController *media() const { return page->findChild<ChatMediaController *>(); }
    MessageViewHooks &hooks() const { return page->message_view()->hooks(); }
    QString subtitle() const { return page->ui().chat_subtitle->text(); }
    bool idle() const { return page->runner().is_idle(); }
    bool open(qint64 peer_id, const QList<MessageRow> &rows = {text_row(1)}) {
        history = rows;
        page->open_dialog(dialog(peer_id));
        return spin_until(
            [&] { return page->message_view()->_current_message_rows().size() == rows.size() && idle(); },
            5s);
    }
    QList<ProfileInfoDialog *> profile_windows() const { return links()->open_profile_windows(); }
};

}  // namespace chat_link_fixture
