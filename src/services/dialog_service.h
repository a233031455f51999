#pragma once

#include "accounts/dialog_row.h"
#include "accounts/session_manager.h"
#include "services/service_lane.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

// The workbench's way to dialog lists and read marks: every call runs in its own lane of the
// workbench's dispatcher, and the last list of every account is kept in memory so a refresh that
// fails on a locked database, or is overtaken by a newer one, still shows something.
//
// GUI thread: every member, the cache included. The session manager and the dispatcher belong to the
// workbench page and outlive the service.
class DialogService : public QObject {
    Q_OBJECT
public:
    using ShouldCancel = SessionManager::ShouldCancel;
    using ReadProgress = SessionManager::ReadProgress;

    static constexpr double CONNECT_TIMEOUT_S = 35.0;
    static constexpr double DIALOGS_TIMEOUT_S = 45.0;
    static constexpr double MARK_READ_TIMEOUT_S = 15.0;
    static constexpr double CLEAR_DIALOGS_TIMEOUT_S = 180.0;

    DialogService(SessionManager *session_manager, OperationDispatcher *dispatcher,
                  QObject *parent = nullptr);

    // A copy of the account's last list; empty when there is none.
    QList<DialogRow> cached_dialogs(const QString &session_name) const;
    void set_cached_dialogs(const QString &session_name, const QList<DialogRow> &rows);
    void invalidate_session(const QString &session_name);

    // The account's pool client, connected when needed; null when a newer call overtook this one.
    QCoro::Task<ClientPtr> ensure_session(QString session_name);

    // The account's dialogs, refreshed from Telegram unless `refresh` is false and a list is cached.
    // A refresh overtaken by a newer one of its lane, or failing on a locked database, gives the
    // cached list instead.
    QCoro::Task<QList<DialogRow>> get_dialogs(QString session_name, int limit = 60, bool refresh = true,
                                              QString lane_key = {}, ShouldCancel should_cancel = {},
                                              bool foreground = false);
    QCoro::Task<void> mark_read(QString session_name, QString peer_id);
    // Removes every dialog of the account; the cached list goes with them. Running out of time is
    // OutcomeUnknownError: some dialogs may be gone.
    QCoro::Task<ClearDialogsResult> clear_account_dialogs(QString session_name,
                                                          ReadProgress progress_callback = {});

    // Tests: see every lane handed to the dispatcher; run every time limit scaled.
    void set_lane_observer_for_tests(LaneObserver observer) { _lanes.set_observer(std::move(observer)); }
    void set_time_scale_for_tests(double scale) { _lanes.set_time_scale(scale); }

private:
    SessionManager *_manager() const;

    QPointer<SessionManager> _session_manager;
    ServiceLaneRunner _lanes;
    QHash<QString, QList<DialogRow>> _dialog_cache;
};
