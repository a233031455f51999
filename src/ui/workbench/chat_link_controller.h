#pragma once

#include "accounts/dialog_row.h"
#include "accounts/message_row.h"
#include "accounts/profile_records.h"
#include "core/async/op_context.h"
#include "telegram/client/keyboard.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class ProfileInfoDialog;
class WorkbenchPage;

// Links, profiles and inline buttons of the chat view: a click on a link of a message opens a
// profile window for Telegram targets (users, groups, channels, invites) and hands web addresses to
// the browser; the window's primary action opens the private chat or joins and opens the group; the
// header's "资料" shows the open dialog's profile; inline buttons are pressed or their link followed.
// Server calls are operations of the page. GUI thread.
class ChatLinkController : public QObject {
    Q_OBJECT
public:
    using ProfileLookup =
        std::function<QCoro::Task<PeerProfile>(QString session, QString target, OpContext ctx)>;
    using DialogJoiner =
        std::function<QCoro::Task<DialogRow>(QString session, QString target, OpContext ctx)>;
    using ButtonPresser = std::function<QCoro::Task<tg::ButtonAnswer>(QString session, QString reference,
                                                                      qint64 message_id, int row, int col)>;

    static inline const QString INVITE_TITLE = QStringLiteral("群/频道邀请链接");
    static inline const QString INVITE_ABOUT =
        QStringLiteral("这是 Telegram 邀请链接，点击下方按钮可加入或打开。");
    static inline const QString OPEN_PRIVATE_TEXT = QStringLiteral("打开私聊");
    static inline const QString JOIN_OR_OPEN_TEXT = QStringLiteral("加入/打开群频道");

    explicit ChatLinkController(WorkbenchPage *page);

    // ---- Seams: where profiles, joins and button presses go ----
    void set_profile_lookup(ProfileLookup lookup) { _profile_lookup = std::move(lookup); }
    void set_dialog_joiner(DialogJoiner joiner) { _dialog_joiner = std::move(joiner); }
    void set_button_presser(ButtonPresser presser) { _button_presser = std::move(presser); }

    // ---- Links ----
    // The link callback of every bubble.
    void open_internal_chat_link(const QString &url);
    // A link that is no Telegram target: a web address goes to the browser, anything else is only
    // shown on the chat line.
    void open_chat_link(const QString &url);
    static QCoro::Task<void> show_link_profile(QPointer<ChatLinkController> self, QString target,
                                               QString raw_url, OpContext ctx);

    // ---- The profile window's primary actions ----
    static QCoro::Task<void> open_profile_private_chat(QPointer<ChatLinkController> self, PeerProfile profile,
                                                       QString source_link, OpContext ctx);
    static QCoro::Task<void> join_or_open_profile_dialog(QPointer<ChatLinkController> self,
                                                         PeerProfile profile, QString source_link,
                                                         OpContext ctx);
    static DialogRow _row_from_profile(const PeerProfile &profile);
    // Puts `row` into the account's dialogs (overlaying the same peer, else at the top) and shows it
    // when the account is the selected one; the decorated row.
    DialogRow _upsert_dialog_row(const QString &session, const DialogRow &row);

    // ---- The header's "资料" ----
    void request_edit_profile();
    static QCoro::Task<void> edit_profile(QPointer<ChatLinkController> self, OpContext ctx);

    // ---- Inline buttons ----
    void on_message_button_clicked(const MessageRow &row, const ButtonCell &cell);
    static QCoro::Task<void> _click_message_button_async(QPointer<ChatLinkController> self, QString session,
                                                         QString reference, qint64 message_id,
                                                         ButtonCell cell);

    // The profile windows open now.
    QList<ProfileInfoDialog *> open_profile_windows() const;

private:
    void _set_chat_line(const QString &text);
    void _show_profile_window(PeerProfile profile, const QString &source_link, bool with_action);

    QPointer<WorkbenchPage> _page;
    ProfileLookup _profile_lookup;
    DialogJoiner _dialog_joiner;
    ButtonPresser _button_presser;
};
