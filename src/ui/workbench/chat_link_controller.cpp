#include "ui/workbench/chat_link_controller.h"

#include "accounts/session_manager.h"
#include "core/app_error.h"
#include "core/telegram_links.h"
#include "services/message_service.h"
#include "ui/desktop_open.h"
#include "ui/dialogs/profile_info_dialog.h"
#include "ui/workbench/chat_link_targets.h"
#include "ui/workbench/dialog_list_controller.h"
#include "ui/workbench/workbench_page.h"

#include <QLabel>

namespace {

QCoro::Task<PeerProfile> no_profile() {
    throw AppError(QStringLiteral("账号服务不可用"));
    co_return PeerProfile();
}

QCoro::Task<DialogRow> no_join() {
    throw AppError(QStringLiteral("账号服务不可用"));
    co_return DialogRow();
}

}  // namespace

ChatLinkController::ChatLinkController(WorkbenchPage *page) : QObject(page), _page(page) {
    setObjectName(QStringLiteral("chatLinks"));
    SessionManager *manager = page->session_manager();
    _profile_lookup = [manager](QString session, QString target, OpContext ctx) {
        if (!manager)
            return no_profile();
        return manager->get_peer_profile(session, tg::PeerRef(target), std::move(ctx));
    };
    _dialog_joiner = [manager](QString session, QString target, OpContext ctx) {
        if (!manager)
            return no_join();
        return manager->join_public_dialog(session, target, std::move(ctx));
    };
    MessageService *messages = page->message_service();
    _button_presser = [messages](QString session, QString reference, qint64 message_id, int row, int col) {
        return messages->click_message_button(session, reference, message_id, row, col);
    };
}

void ChatLinkController::_set_chat_line(const QString &text) {
    if (_page && _page->ui().chat_subtitle)
        _page->ui().chat_subtitle->setText(text);
}

QList<ProfileInfoDialog *> ChatLinkController::open_profile_windows() const {
    return _page ? _page->findChildren<ProfileInfoDialog *>(Qt::FindDirectChildrenOnly)
                 : QList<ProfileInfoDialog *>();
}

// ---- Links -------------------------------------------------------------------------------------

void ChatLinkController::open_chat_link(const QString &url) {
    QString text = url.trimmed();
    if (text.isEmpty())
        return;
    if (text.startsWith(TELEGRAM_LINK_HOST.short_form + QLatin1Char('/'), Qt::CaseInsensitive))
        text.prepend(QStringLiteral("https://"));
    if (!open_web_link(text))
        _set_chat_line(refused_link_text(text));
}

void ChatLinkController::open_internal_chat_link(const QString &url) {
    const QString target = _profile_target_from_link(url);
    if (target.isEmpty()) {
        open_chat_link(url);
        return;
    }
    if (!_page || _page->current_session().isEmpty()) {
        _set_chat_line(QStringLiteral("请先选择一个账号"));
        return;
    }
    QPointer<ChatLinkController> self(this);
    const QString raw = url.trimmed();
    _page->_submit_operation(
        [self, target, raw](OpContext ctx) { return show_link_profile(self, target, raw, std::move(ctx)); },
        QStringLiteral("打开资料"), {}, QStringLiteral("profile-link:") + target.toLower(), 25.0, false,
        QString::fromLatin1(WorkbenchPage::SINK_CHAT));
}

QCoro::Task<void> ChatLinkController::show_link_profile(QPointer<ChatLinkController> self, QString target,
                                                        QString raw_url, OpContext ctx) {
    if (!self || !self->_page || self->_page->current_session().isEmpty() || target.trimmed().isEmpty())
        co_return;
    const QString session = self->_page->current_session();
    const QString source = raw_url.trimmed().isEmpty() ? target : raw_url.trimmed();
    PeerProfile profile;
    if (_is_invite_profile_target(target)) {
        profile.type = QStringLiteral("channel");
        profile.title = INVITE_TITLE;
        profile.link = source;
        profile.about = INVITE_ABOUT;
    } else {
        std::exception_ptr failure;
        try {
            QCoro::Task<PeerProfile> looking = self->_profile_lookup(session, target, ctx);
            profile = co_await std::move(looking);
        } catch (const CancelledError &) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (failure) {
            self->_set_chat_line(QStringLiteral("资料读取失败：") + WorkbenchPage::_user_error(failure));
            co_return;
        }
    }
    if (self->_page && self->_page->current_session() == session)
        self->_show_profile_window(profile, source, true);
}

void ChatLinkController::_show_profile_window(PeerProfile profile, const QString &source_link,
                                              bool with_action) {
    if (!_page)
        return;
    const bool user = profile.type == QLatin1String("user");
    QString primary;
    std::function<void()> action;
    if (with_action) {
        primary = user ? OPEN_PRIVATE_TEXT : JOIN_OR_OPEN_TEXT;
        QPointer<ChatLinkController> self(this);
        action = [self, profile, source_link, user] {
            if (!self || !self->_page)
                return;
            if (user) {
                const QString key =
                    !profile.peer_key.isEmpty() ? profile.peer_key : QString::number(profile.id);
                self->_page->_submit_operation(
                    [self, profile, source_link](OpContext ctx) {
                        return open_profile_private_chat(self, profile, source_link, std::move(ctx));
                    },
                    OPEN_PRIVATE_TEXT, {}, QStringLiteral("profile-open:") + key, 25.0, false,
                    QString::fromLatin1(WorkbenchPage::SINK_CHAT));
            } else {
                const QString key = !source_link.isEmpty()    ? source_link
                                    : !profile.link.isEmpty() ? profile.link
                                                              : profile.username;
                self->_page->_submit_operation(
                    [self, profile, source_link](OpContext ctx) {
                        return join_or_open_profile_dialog(self, profile, source_link, std::move(ctx));
                    },
                    JOIN_OR_OPEN_TEXT, {}, QStringLiteral("profile-join:") + key, 35.0, false,
                    QString::fromLatin1(WorkbenchPage::SINK_CHAT));
            }
        };
    }
    auto *window = new ProfileInfoDialog(profile, _page, primary, action);
    window->setWindowFlag(Qt::Window, true);
    window->setModal(false);
    window->show();
    window->raise();
    window->activateWindow();
}

// ---- Primary actions ---------------------------------------------------------------------------

DialogRow ChatLinkController::_row_from_profile(const PeerProfile &profile) {
    const bool user = profile.type == QLatin1String("user");
    DialogRow row;
    row.peer_id = profile.id;
    row.peer_key = !profile.peer_key.isEmpty() && profile.id > 0
                       ? profile.peer_key
                       : QStringLiteral("%1:%2")
                             .arg(user ? QStringLiteral("User") : QStringLiteral("Channel"))
                             .arg(profile.id);
    QString username = profile.username.trimmed();
    while (username.startsWith(QLatin1Char('@')))
        username.remove(0, 1);
    row.title = !profile.title.trimmed().isEmpty() ? profile.title.trimmed()
                : !username.isEmpty()              ? username
                : profile.id != 0                  ? QString::number(profile.id)
                                                   : QStringLiteral("未命名会话");
    row.unread = 0;
    row.is_private = user;
    row.avatar_path = profile.avatar_path;
    row.username = username;
    row.public_link = !profile.link.isEmpty()          ? profile.link
                      : (!user && !username.isEmpty()) ? public_link_prefix() + username
                                                       : QString();
    row.preview = !username.isEmpty() ? QStringLiteral("@") + username : row.public_link;
    row.display_identity = (user && !username.isEmpty()) ? QStringLiteral("@") + username : row.public_link;
    return row;
}

DialogRow ChatLinkController::_upsert_dialog_row(const QString &session, const DialogRow &row) {
    if (!_page || session.isEmpty())
        return row;
    DialogListController *dialogs = _page->dialog_list();
    QList<DialogListRow> rows = dialogs->cached_rows(session);
    if (rows.isEmpty() && session == _page->current_session())
        rows = dialogs->dialog_rows();
    const QString identity = _row_peer_identity(row);
    DialogListRow merged(row);
    bool found = false;
    for (DialogListRow &existing : rows) {
        if (_row_peer_identity(existing) != identity)
            continue;
        // The listing knows the last message and the unread count; the profile only the peer.
        merged.preview = existing.preview.isEmpty() ? row.preview : existing.preview;
        merged.date = existing.date;
        merged.unread = existing.unread;
        merged.entity = existing.entity.is_null() ? row.entity : existing.entity;
        if (merged.avatar_path.isEmpty())
            merged.avatar_path = existing.avatar_path;
        existing = merged;
        found = true;
        break;
    }
    if (!found)
        rows.prepend(merged);
    _page->_cache_list_rows(session, rows);
    if (session == _page->current_session())
        dialogs->show_dialog_rows(rows);
    return merged;
}

QCoro::Task<void> ChatLinkController::open_profile_private_chat(QPointer<ChatLinkController> self,
                                                                PeerProfile profile, QString, OpContext) {
    if (!self || !self->_page)
        co_return;
    const DialogRow row = _row_from_profile(profile);
    const QString session = self->_page->current_session();
    if (session.isEmpty() || row.peer_id <= 0) {
        self->_set_chat_line(QStringLiteral("无法打开私聊：资料不完整"));
        co_return;
    }
    const DialogRow shown = self->_upsert_dialog_row(session, row);
    self->_page->open_dialog_item(DialogListRow(shown));
}

QCoro::Task<void> ChatLinkController::join_or_open_profile_dialog(QPointer<ChatLinkController> self,
                                                                  PeerProfile profile, QString source_link,
                                                                  OpContext ctx) {
    if (!self || !self->_page)
        co_return;
    QString target = source_link.trimmed();
    if (target.isEmpty())
        target = profile.link.trimmed();
    if (target.isEmpty() && !profile.username.trimmed().isEmpty())
        target = QStringLiteral("@") + profile.username.trimmed();
    if (target.isEmpty()) {
        self->_set_chat_line(QStringLiteral("无法加入/打开：缺少群或频道链接"));
        co_return;
    }
    const QString session = self->_page->current_session();
    if (session.isEmpty())
        co_return;
    QCoro::Task<DialogRow> joining = self->_dialog_joiner(session, target, ctx);
    const DialogRow joined = co_await std::move(joining);
    if (!self || !self->_page || self->_page->current_session() != session)
        co_return;
    const DialogRow shown = self->_upsert_dialog_row(session, joined);
    self->_page->open_dialog_item(DialogListRow(shown));
}

// ---- The header's profile ----------------------------------------------------------------------

void ChatLinkController::request_edit_profile() {
    if (!_page)
        return;
    if (!_page->chat().has_open_dialog()) {
        _set_chat_line(QStringLiteral("请先打开一个客户、群组或频道。"));
        return;
    }
    QPointer<ChatLinkController> self(this);
    _page->_submit_operation([self](OpContext ctx) { return edit_profile(self, std::move(ctx)); },
                             QStringLiteral("查看资料"), QStringLiteral("profile"), {}, 25.0, false,
                             QString::fromLatin1(WorkbenchPage::SINK_CHAT));
}

QCoro::Task<void> ChatLinkController::edit_profile(QPointer<ChatLinkController> self, OpContext ctx) {
    if (!self || !self->_page || !self->_page->chat().has_open_dialog())
        co_return;
    const QString session = self->_page->current_session();
    QString reference = self->_page->current_peer_ref();
    if (reference.isEmpty())
        reference = QString::number(self->_page->current_peer_id());
    PeerProfile profile;
    std::exception_ptr failure;
    try {
        QCoro::Task<PeerProfile> looking = self->_profile_lookup(session, reference, ctx);
        profile = co_await std::move(looking);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !self->_page)
        co_return;
    if (failure) {
        self->_set_chat_line(QStringLiteral("资料读取失败：") + WorkbenchPage::_user_error(failure));
        co_return;
    }
    if (self->_page->current_session() == session)
        self->_show_profile_window(profile, {}, false);
}

// ---- Inline buttons ----------------------------------------------------------------------------

void ChatLinkController::on_message_button_clicked(const MessageRow &row, const ButtonCell &cell) {
    if (!_page)
        return;
    const QString url = cell.url.trimmed();
    if (!url.isEmpty()) {
        if (!_profile_target_from_link(url).isEmpty())
            open_internal_chat_link(url);
        else if (!open_web_link(url))
            _set_chat_line(refused_link_text(url));
        return;
    }
    if (row.id <= 0 || !_page->chat().has_open_dialog()) {
        _set_chat_line(QStringLiteral("这个按钮暂时不能点击"));
        return;
    }
    const QString session = _page->current_session();
    QString reference = _page->current_peer_ref();
    if (reference.isEmpty() || reference == QLatin1String("0"))
        reference = _page->current_peer_id() != 0 ? QString::number(_page->current_peer_id()) : QString();
    if (session.isEmpty() || reference.isEmpty()) {
        _set_chat_line(QStringLiteral("这个按钮暂时不能点击"));
        return;
    }
    QPointer<ChatLinkController> self(this);
    const qint64 message_id = row.id;
    _page->_submit_operation(
        [self, session, reference, message_id, cell](OpContext) {
            return _click_message_button_async(self, session, reference, message_id, cell);
        },
        QStringLiteral("点击消息按钮"),
        QStringLiteral("message-button:%1:%2:%3:%4:%5")
            .arg(session, reference)
            .arg(message_id)
            .arg(cell.row)
            .arg(cell.col),
        {}, workbench_timing::OPERATION_TIMEOUT_S, false, QString::fromLatin1(WorkbenchPage::SINK_CHAT));
}

QCoro::Task<void> ChatLinkController::_click_message_button_async(QPointer<ChatLinkController> self,
                                                                  QString session, QString reference,
                                                                  qint64 message_id, ButtonCell cell) {
    if (!self)
        co_return;
    QCoro::Task<tg::ButtonAnswer> pressing = self->_button_presser(
        session, reference, message_id, static_cast<int>(cell.row), static_cast<int>(cell.col));
    const tg::ButtonAnswer answer = co_await std::move(pressing);
    if (!self || !self->_page)
        co_return;
    const bool here = self->_page->current_session() == session;
    if (here)
        self->_set_chat_line(answer.message.trimmed().isEmpty()
                                 ? QStringLiteral("按钮已发送")
                                 : QStringLiteral("按钮已发送：") + answer.message.trimmed());
    // A bot may answer with a link of its own: it is as untrusted as any link of a message.
    if (here && !answer.url.trimmed().isEmpty())
        self->open_internal_chat_link(answer.url);
}
