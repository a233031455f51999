#include "ui/dialogs/add_account_dialog.h"

#include "accounts/cancelled_error.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/logger.h"
#include "core/ui_text.h"
#include "storage/storage.h"
#include "telegram/client/telegram_client.h"
#include "ui/dialogs/account_file_import.h"
#include "ui/message_box_seam.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// A login client nobody will use any more.
QCoro::Task<void> release_login_client(ClientPtr client) {
    return release_client(std::move(client), SessionManager::PoolTimeLimits{}.close_disconnect);
}

// The operator's sentence for a failed step: the simplified error, or `fallback` when no rule turns
// it into Chinese (the raw text is in the log).
QString operator_error(const std::exception_ptr &error, const QString &fallback) {
    const QString simplified = simplify_error_text(error, fallback);
    return is_operator_text(simplified) ? simplified : fallback;
}

const QString CODE_REQUEST_FAILED = QStringLiteral("验证码发送失败，请检查手机号、代理和网络后重试");
const QString LOGIN_FAILED = QStringLiteral("登录失败，请重试");

}  // namespace

AddAccountDialog::AddAccountDialog(SessionManager *session_manager, const QList<ProxyRow> &proxies,
                                   const QString &account_type, QWidget *parent)
    : QDialog(parent), _session_manager(session_manager) {
    setWindowTitle(QStringLiteral("添加账号"));
    resize(460, 360);
    auto *layout = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("接码登录 / 2FA 登录"), this);
    title->setObjectName(QStringLiteral("title"));
    layout->addWidget(title);

    auto *form = new QFormLayout;
    type_combo = new QComboBox(this);
    type_combo->addItem(QStringLiteral("工作台账号"), QStringLiteral("workbench"));
    type_combo->addItem(QStringLiteral("监听账号"), QStringLiteral("listener"));
    type_combo->setCurrentIndex(account_type == QLatin1String("workbench") ? 0 : 1);
    phone_edit = new QLineEdit(this);
    phone_edit->setPlaceholderText(QStringLiteral("+8613812345678"));
    session_edit = new QLineEdit(this);
    session_edit->setPlaceholderText(QStringLiteral("建议填写手机号或自定义英文名"));
    proxy_combo = new QComboBox(this);
    proxy_combo->addItem(QStringLiteral("不使用代理"), QString());
    for (const ProxyRow &row : proxies)
        proxy_combo->addItem(QStringLiteral("%1 (%2:%3)").arg(row.name, row.host).arg(row.port), row.id);
    code_edit = new QLineEdit(this);
    code_edit->setPlaceholderText(QStringLiteral("收到验证码后再填写"));
    password_edit = new QLineEdit(this);
    password_edit->setPlaceholderText(QStringLiteral("如果启用了 2FA，再填写这里"));
    password_edit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("账号类型"), type_combo);
    form->addRow(QStringLiteral("手机号"), phone_edit);
    form->addRow(QStringLiteral("Session 名称"), session_edit);
    form->addRow(QStringLiteral("固定代理"), proxy_combo);
    form->addRow(QStringLiteral("验证码"), code_edit);
    form->addRow(QStringLiteral("2FA 密码"), password_edit);
    layout->addLayout(form);

    status_label = new QLabel(QStringLiteral("先点击发送验证码，再填写验证码和 2FA。"), this);
    status_label->setObjectName(QStringLiteral("subtitle"));
    status_label->setWordWrap(true);
    layout->addWidget(status_label);

    auto *buttons = new QHBoxLayout;
    send_btn = new QPushButton(QStringLiteral("发送验证码"), this);
    finish_btn = new QPushButton(QStringLiteral("完成登录"), this);
    finish_btn->setProperty("secondary", true);
    close_btn = new QPushButton(QStringLiteral("关闭"), this);
    close_btn->setProperty("secondary", true);
    buttons->addWidget(send_btn);
    buttons->addWidget(finish_btn);
    import_btn = new QPushButton(QStringLiteral("导入账号文件"), this);
    import_btn->setProperty("secondary", true);
    buttons->addWidget(import_btn);
    buttons->addStretch();
    buttons->addWidget(close_btn);
    layout->addLayout(buttons);

    // No default button: Enter in a field must not close the dialog mid-login.
    for (QPushButton *button : {send_btn, finish_btn, import_btn, close_btn}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    connect(send_btn, &QPushButton::clicked, this, &AddAccountDialog::send_code);
    connect(finish_btn, &QPushButton::clicked, this, &AddAccountDialog::complete_login);
    connect(close_btn, &QPushButton::clicked, this, &AddAccountDialog::reject);
    _file_import = new AccountFileImport(_session_manager, this, status_label);
    connect(import_btn, &QPushButton::clicked, this,
            [this] { _file_import->pick_and_import(type_combo->currentData().toString()); });
}

AddAccountDialog::~AddAccountDialog() {
    _clean_up();
}

// Blanks around a typed name are ignored. With no typed name the phone number is used without its
// plus sign, so "+8613812345678" gives "8613812345678". The result can still be empty or invalid;
// _request_code checks that.
QString AddAccountDialog::session_name_for_request() const {
    const QString typed = session_edit->text().trimmed();
    if (!typed.isEmpty())
        return typed;
    return phone_edit->text().trimmed().remove(QLatin1Char('+'));
}

// Returns an empty string when the name may be used, or else the message to show. It touches no
// widgets, since it runs on a worker thread.
QString AddAccountDialog::session_name_conflict(Storage &storage, const QString &session_name,
                                                const QString &phone, const QString &account_type,
                                                const QString &own_session_file,
                                                const QString &other_session_file) {
    const QString taken = QStringLiteral("Session 名称已被其他账号使用：%1，请换一个名称").arg(session_name);
    // A file of that name in the other type's folder is another account (or would become a second
    // file for the same name, which reconciliation then mixes up).
    if (QFile::exists(other_session_file))
        return taken;
    const std::optional<AccountRecord> record = storage.get_session_account(session_name);
    // With no account record, a session file already under this name belongs to something the
    // storage doesn't know, so the name is refused. With neither record nor file the name is free.
    if (!record)
        return QFile::exists(own_session_file) ? taken : QString();
    // The record's type is normalised before the comparison, so account_type must come in
    // normalised too, as _request_code passes it.
    if (SessionManager::normalize_account_type(record->account_type) != account_type)
        return taken;
    // A re-login of the same phone, or the retry of a request that never got as far as a sign-in.
    const QString stored_phone = normalize_phone(record->phone);
    // A known phone decides alone: the same number may log in again under its name, another number
    // may not. Both go through normalize_phone, so they are compared in one form.
    if (!stored_phone.isEmpty())
        return stored_phone == normalize_phone(phone) ? QString() : taken;
    // With no phone stored, a user id shows that somebody has signed in under this name, so it is
    // taken. With neither, the record is a leftover that can be reused.
    return record->user_id.isEmpty() ? QString() : taken;
}

void AddAccountDialog::send_code() {
    _start_step(Step::RequestCode);
}

void AddAccountDialog::complete_login() {
    // This check comes before the hint about a missing code, so a click during a running request
    // doesn't tell the user to send a code that is already on its way.
    if (_closing || _step_running)
        return;
    if (!_context) {
        show_information(this, QStringLiteral("提示"), QStringLiteral("请先发送验证码。"));
        return;
    }
    _start_step(Step::Complete);
}

void AddAccountDialog::_start_step(Step step) {
    if (_closing || _step_running || !QCoreApplication::instance())
        return;
    // A fresh token for each step keeps an earlier cancellation from stopping this one. _clean_up
    // cancels the running step through this member.
    _pending = CancelToken();
    // Set before the task is spawned, so a second click can't start another step alongside it.
    _step_running = true;
    spawn(_run_step(step, _pending), this, QStringLiteral("login step"));
}

QCoro::Task<void> AddAccountDialog::_run_step(Step step, CancelToken token) {
    QPointer<AddAccountDialog> self(this);
    _set_busy(true);
    std::exception_ptr failure;
    try {
        if (step == Step::RequestCode) {
            auto job = _request_code(token);
            co_await std::move(job);
        } else {
            auto job = _complete(token);
            co_await std::move(job);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancelled_failure(failure)) {
            LOGGER.info(QStringLiteral("login"), QStringLiteral("已取消登录流程"));
        } else if (self && !_closing) {
            const QString details = error_text(failure);
            LOGGER.warning(QStringLiteral("login"), QStringLiteral("登录任务异常"), details);
            status_label->setText(QStringLiteral("登录任务异常：%1").arg(operator_error(failure, LOGIN_FAILED)));
        }
    }
    if (!self)
        co_return;
    _step_running = false;
    _set_busy(false);
    Q_EMIT step_finished();
}

QCoro::Task<void> AddAccountDialog::_request_code(CancelToken token) {
    QPointer<AddAccountDialog> self(this);
    SessionManager *manager = _session_manager;
    status_label->setText(QStringLiteral("正在请求验证码，请稍候…"));
    const QString phone = phone_edit->text().trimmed();
    const QString account_type = SessionManager::normalize_account_type(type_combo->currentData().toString());
    const QString session_name = session_name_for_request();
    const QString proxy_id = proxy_combo->currentData().toString();
    std::exception_ptr failure;
    try {
        if (phone.isEmpty())
            throw AppError(QStringLiteral("请填写手机号"));
        if (!SessionManager::is_valid_session_name(session_name))
            throw AppError(QStringLiteral("账号名称无效：%1").arg(session_name));
        const QString other_type =
            account_type == QLatin1String("listener") ? QStringLiteral("workbench") : QStringLiteral("listener");
        const QString own_file = manager->session_path_for(session_name, account_type) + QStringLiteral(".session");
        const QString other_file = manager->session_path_for(session_name, other_type) + QStringLiteral(".session");
        Storage *storage = &manager->storage();
        auto check = [storage, session_name, phone, account_type, own_file, other_file] {
            return session_name_conflict(*storage, session_name, phone, account_type, own_file, other_file);
        };
        auto check_job = run_blocking(std::move(check), token);
        const QString conflict = co_await std::move(check_job);
        if (!self)
            throw CancelledError();
        if (!conflict.isEmpty()) {
            status_label->setText(conflict);
            throw AppError(conflict);
        }
        OpContext ctx(QStringLiteral("foreground"), token);
        auto request = manager->send_login_code(phone, session_name, account_type, proxy_id, ctx);
        LoginContext login = co_await std::move(request);
        if (!self || _closing) {
            // The dialog went while the code was on its way: nobody will use this client.
            spawn(release_login_client(login.client), nullptr, QStringLiteral("login client disconnect"));
            throw CancelledError();
        }
        // A newer request replaces the older one, whose client is of no use any more.
        if (_context && _context->login.client && _context->login.client != login.client)
            spawn(release_login_client(_context->login.client), nullptr, QStringLiteral("login client disconnect"));
        _context = Context{login, session_name, account_type, proxy_id};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancelled_failure(failure) || !self || _closing)
            std::rethrow_exception(failure);
        LOGGER.error(QStringLiteral("login"), QStringLiteral("发送验证码失败"), error_text(failure));
        const QString shown = operator_error(failure, CODE_REQUEST_FAILED);
        status_label->setText(shown);
        show_warning(this, QStringLiteral("发送失败"), shown);
        co_return;
    }
    status_label->setText(QStringLiteral("验证码已发送，请填写验证码；如果账号启用了 2FA，请一并填写密码。"));
    LOGGER.info(QStringLiteral("login"), QStringLiteral("验证码发送完成"),
                account_type + QLatin1Char(':') + session_name);
}

QCoro::Task<void> AddAccountDialog::_complete(CancelToken token) {
    QPointer<AddAccountDialog> self(this);
    if (!_context)
        co_return;
    const Context context = *_context;
    status_label->setText(QStringLiteral("正在完成登录并写入 session，请稍候…"));
    std::exception_ptr failure;
    Outcome outcome;
    try {
        OpContext ctx(QStringLiteral("foreground"), token);
        auto job = _session_manager->complete_login(context.login, code_edit->text().trimmed(), password_edit->text(),
                                                    context.session_name, context.account_type,
                                                    context.proxy_id, ctx);
        outcome = co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        if (is_cancelled_failure(failure) || _closing)
            std::rethrow_exception(failure);
        LOGGER.error(QStringLiteral("login"), QStringLiteral("完成登录失败"), error_text(failure));
        const QString shown = operator_error(failure, LOGIN_FAILED);
        status_label->setText(shown);
        show_warning(this, QStringLiteral("登录失败"), shown);
        co_return;
    }
    if (_closing)
        throw CancelledError();
    status_label->setText(outcome.message);
    if (outcome.ok) {
        show_information(this, QStringLiteral("成功"), outcome.message);
        if (self)
            accept();
    } else {
        show_warning(this, QStringLiteral("登录失败"), outcome.message);
    }
}

// The code and password fields stay usable, so they can be filled in while the request runs. The
// close button stays enabled too, as it is the way to cancel a step.
void AddAccountDialog::_set_busy(bool busy) {
    _busy = busy;
    for (QWidget *widget : std::initializer_list<QWidget *>{send_btn, finish_btn, type_combo, phone_edit,
                                                             session_edit, proxy_combo})
        widget->setEnabled(!busy);
}

void AddAccountDialog::_clean_up() {
    if (_closing)
        return;
    _closing = true;
    if (_step_running)
        _pending.cancel();
    if (_context && _context->login.client)
        spawn(release_login_client(_context->login.client), nullptr, QStringLiteral("login client disconnect"));
}

void AddAccountDialog::reject() {
    _clean_up();
    QDialog::reject();
}

void AddAccountDialog::closeEvent(QCloseEvent *event) {
    _clean_up();
    QDialog::closeEvent(event);
}
