#pragma once

#include "accounts/session_manager.h"
#include "core/async/cancel_token.h"
#include "storage/records.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>

#include <optional>

class AccountFileImport;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Logs one Telegram account in: phone, code, then the two-step password when the account has one.
// It drives SessionManager's two login steps and writes nothing itself. Each step is a cancellable
// task on the GUI loop; closing the dialog in any way cancels it and lets the login client go.
// GUI thread.
class AddAccountDialog : public QDialog {
    Q_OBJECT
public:
    // The code request and the session name chosen for it, as they were when the code was asked for.
    struct Context {
        LoginContext login;
        QString session_name;
        QString account_type;
        QString proxy_id;
    };

    AddAccountDialog(SessionManager *session_manager, const QList<ProxyRow> &proxies,
                     const QString &account_type = QStringLiteral("workbench"), QWidget *parent = nullptr);
    ~AddAccountDialog() override;

    void send_code();
    void complete_login();
    // The session name a request would use now: the field, or the phone without "+".
    QString session_name_for_request() const;
    // A refusal text when `session_name` already belongs to another account, else empty. Any
    // thread (reads the database and the session folders).
    static QString session_name_conflict(Storage &storage, const QString &session_name, const QString &phone,
                                         const QString &account_type, const QString &own_session_file,
                                         const QString &other_session_file);

    const std::optional<Context> &login_context() const { return _context; }
    bool is_busy() const { return _busy; }
    bool is_closing() const { return _closing; }

    QComboBox *type_combo = nullptr;
    QLineEdit *phone_edit = nullptr;
    QLineEdit *session_edit = nullptr;
    QComboBox *proxy_combo = nullptr;
    QLineEdit *code_edit = nullptr;
    QLineEdit *password_edit = nullptr;
    QLabel *status_label = nullptr;
    QPushButton *send_btn = nullptr;
    QPushButton *finish_btn = nullptr;
    QPushButton *close_btn = nullptr;
    // "导入账号文件": an account file or folder instead of a login.
    QPushButton *import_btn = nullptr;
    AccountFileImport *file_import() const { return _file_import; }

public Q_SLOTS:
    void reject() override;

Q_SIGNALS:
    // A step ended, however it ended (tests wait on it).
    void step_finished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    enum class Step { RequestCode, Complete };
    void _start_step(Step step);
    QCoro::Task<void> _run_step(Step step, CancelToken token);
    QCoro::Task<void> _request_code(CancelToken token);
    QCoro::Task<void> _complete(CancelToken token);
    void _set_busy(bool busy);
    // Cancels the pending step and lets the login client go; once.
    void _clean_up();

    SessionManager *_session_manager = nullptr;
    AccountFileImport *_file_import = nullptr;
    std::optional<Context> _context;
    CancelToken _pending;
    bool _step_running = false;
    bool _busy = false;
    bool _closing = false;
};
