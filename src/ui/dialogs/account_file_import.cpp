#include "ui/dialogs/account_file_import.h"

#include "accounts/cancelled_error.h"
#include "core/async/spawn.h"
#include "core/ui_text.h"

#include <QAction>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>

namespace {

std::optional<QString> ask_passcode(QWidget *parent, const QString &source) {
    bool ok = false;
    const QString passcode = QInputDialog::getText(
        parent, QStringLiteral("本地密码"),
        QStringLiteral("%1 设置了本地密码，请输入：").arg(QDir::toNativeSeparators(source)),
        QLineEdit::Password, QString(), &ok);
    if (!ok || passcode.isEmpty())
        return std::nullopt;
    return passcode;
}

// A file (another client's session, a string session) or a Telegram Desktop folder: the operator
// says which in a small menu at the pointer, then picks it.
QString pick_source(QWidget *parent) {
    QMenu menu(parent);
    QAction *file = menu.addAction(QStringLiteral("选择 session / 字符串会话文件…"));
    QAction *folder = menu.addAction(QStringLiteral("选择 Telegram Desktop 的 tdata 文件夹…"));
    QAction *chosen = menu.exec(QCursor::pos());
    if (chosen == file)
        return QFileDialog::getOpenFileName(parent, QStringLiteral("选择账号文件"), QString(),
                                            QStringLiteral("账号文件 (*.session *.txt);;所有文件 (*)"));
    if (chosen == folder)
        return QFileDialog::getExistingDirectory(parent, QStringLiteral("选择 tdata 文件夹"));
    return {};
}

}  // namespace

AccountFileImport::AccountFileImport(SessionManager *session_manager, QWidget *dialog, QLabel *status_label)
    : QObject(dialog),
      _session_manager(session_manager),
      _dialog(dialog),
      _status(status_label),
      _prompt(&ask_passcode),
      _picker(&pick_source) {}

AccountFileImport::~AccountFileImport() {
    _token.cancel();
}

void AccountFileImport::pick_and_import(const QString &account_type) {
    if (_running)
        return;
    const QString source = _picker(_dialog);
    if (!source.isEmpty())
        import_path(source, account_type);
}

void AccountFileImport::import_path(const QString &source, const QString &account_type) {
    if (_running || !_session_manager)
        return;
    _running = true;
    _token = CancelToken();
    _show(QStringLiteral("正在导入账号文件…"));
    spawn(_run(source, account_type, _token), this, QStringLiteral("import account files"));
}

QCoro::Task<void> AccountFileImport::_run(QString source, QString account_type, CancelToken token) {
    QPointer<AccountFileImport> self(this);
    QStringList imported;
    QString message;
    try {
        ImportOutcome outcome =
            co_await _session_manager->import_account_files(source, account_type, {}, token);
        if (!self)
            co_return;
        // A passcode is asked for once; a wrong one is the outcome shown.
        if (outcome.imported.isEmpty() && !outcome.failed.isEmpty() &&
            outcome.failed.first().wrong_passcode) {
            const std::optional<QString> passcode = _prompt(_dialog, source);
            if (!self)
                co_return;
            if (passcode)
                outcome =
                    co_await _session_manager->import_account_files(source, account_type, *passcode, token);
            if (!self)
                co_return;
        }
        imported = outcome.imported;
        QStringList lines;
        if (!imported.isEmpty())
            lines << QStringLiteral("已导入账号：%1").arg(imported.join(QStringLiteral("、")));
        for (const ImportFailure &failure : outcome.failed)
            lines << simplify_error_text(failure.error, failure.error);
        message = lines.join(QLatin1Char('\n'));
    } catch (const CancelledError &) {
        co_return;
    } catch (const std::exception &e) {
        const QString raw = error_text(e);
        message = QStringLiteral("导入失败：%1").arg(simplify_error_text(raw, raw));
    }
    if (!self)
        co_return;
    _running = false;
    _show(message);
    Q_EMIT finished(imported);
}

void AccountFileImport::_show(const QString &text) {
    if (_status)
        _status->setText(text);
}
