#pragma once

#include "accounts/session_manager.h"
#include "core/async/cancel_token.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QWidget;

// "导入账号文件" of the add-account dialog: the operator picks a file (another client's ".session",
// a string session in a ".txt") or a Telegram Desktop folder, it is imported into the folder of the
// chosen account type, and the outcome shows on the dialog's status line. A tdata folder with a
// local passcode asks for it once. GUI thread; the file work runs on a worker.
class AccountFileImport : public QObject {
    Q_OBJECT
public:
    // Answers the passcode question: the passcode, or none when the operator gave up.
    using PasscodePrompt = std::function<std::optional<QString>(QWidget *parent, const QString &source)>;
    // Answers the picker: a file or folder, or empty when the operator gave up.
    using SourcePicker = std::function<QString(QWidget *parent)>;

    AccountFileImport(SessionManager *session_manager, QWidget *dialog, QLabel *status_label);
    ~AccountFileImport() override;

    // Tests answer the boxes instead of a person.
    void set_passcode_prompt(PasscodePrompt prompt) { _prompt = std::move(prompt); }
    void set_source_picker(SourcePicker picker) { _picker = std::move(picker); }

    // Asks for the file or folder, then imports it as `account_type`.
    void pick_and_import(const QString &account_type);
    void import_path(const QString &source, const QString &account_type);
    bool is_running() const { return _running; }

Q_SIGNALS:
    // An import ended; `imported` are the session names written (none on failure).
    void finished(const QStringList &imported);

private:
    QCoro::Task<void> _run(QString source, QString account_type, CancelToken token);
    void _show(const QString &text);

    SessionManager *_session_manager;
    QPointer<QWidget> _dialog;
    QPointer<QLabel> _status;
    PasscodePrompt _prompt;
    SourcePicker _picker;
    CancelToken _token;
    bool _running = false;
};
