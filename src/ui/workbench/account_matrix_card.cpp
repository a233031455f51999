/*
 * Builds the card from top to bottom as a title row with a counter, the matrix view and a row of
 * buttons. The view reads from a model created here, and both are children of the card.
 * show_accounts passes a list to the model and sets the counter from the model's answer. The
 * buttons are only created and exposed here, with nothing connected to them.
 */
#include "ui/workbench/account_matrix_card.h"

#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/workbench_timing.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QString matrix_count_text(int shown) {
    return QStringLiteral("%1 / %2").arg(shown).arg(workbench_timing::MATRIX_SIZE);
}

QString account_count_text(int shown) { return QStringLiteral("%1 个账号").arg(shown); }

AccountMatrixCard::AccountMatrixCard(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("headerBar"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);

    auto *title_row = new QHBoxLayout;
    title_row->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel(QStringLiteral("账号矩阵"), this);
    title->setObjectName(QStringLiteral("subtitle"));
    matrix_count_label = new QLabel(matrix_count_text(0), this);
    matrix_count_label->setObjectName(QStringLiteral("subtitle"));
    title_row->addWidget(title);
    title_row->addStretch();
    title_row->addWidget(matrix_count_label);
    layout->addLayout(title_row);

    _model = new AccountMatrixModel(this);
    _view = new AccountMatrixView(this);
    _view->set_matrix_model(_model);
    layout->addWidget(_view);

    auto *toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(8);
    // Buttons appear in the order of the calls below. The dynamic properties are set before the
    // button is shown, so style sheet selectors on them apply from the first polish.
    auto add_button = [this, toolbar](const QString &text, bool secondary) {
        auto *button = new QPushButton(text, this);
        button->setProperty("compact", true);
        if (secondary)
            button->setProperty("secondary", true);
        toolbar->addWidget(button, 0, Qt::AlignLeft);
        return button;
    };
    refresh_all_btn = add_button(QStringLiteral("刷新所有账号"), false);
    delete_dead_btn = add_button(QStringLiteral("删除所有失效账号"), true);
    clear_alerts_btn = add_button(QStringLiteral("已读全部账号消息"), true);
    bidirectional_check_btn = add_button(QStringLiteral("检测所有账号双向"), true);
    export_bidirectional_btn = add_button(QStringLiteral("导出所有双向账号"), true);
    // Takes up the spare width, keeping the buttons together on the left.
    toolbar->addStretch();
    layout->addLayout(toolbar);
}

AccountMatrixModel::FillResult AccountMatrixCard::show_accounts(const QList<QVariantMap> &accounts,
                                                                const QString &previous_session) {
    const AccountMatrixModel::FillResult result = _model->fill_accounts(accounts, previous_session);
    // Uses the number of filled slots, not the length of the list: with 250 accounts and 200 slots
    // the label reads "200 / 200".
    matrix_count_label->setText(matrix_count_text(result.shown));
    // The session to open next is only suggested in the result; activating it is left to the
    // caller.
    return result;
}
