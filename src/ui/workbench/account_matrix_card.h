#pragma once

#include "ui/workbench/account_matrix_model.h"

#include <QFrame>

class AccountMatrixView;
class QLabel;
class QPushButton;

// "{n} / 200" and "{n} 个账号" for n accounts shown.
QString matrix_count_text(int shown);
QString account_count_text(int shown);

// The matrix card at the top of the workbench: title row with the count, the 4 × 50 orb matrix and
// the toolbar of batch account actions (the page wires the buttons). GUI thread.
class AccountMatrixCard : public QFrame {
    Q_OBJECT
public:
    explicit AccountMatrixCard(QWidget *parent = nullptr);

    AccountMatrixModel *model() const { return _model; }
    AccountMatrixView *view() const { return _view; }

    // Re-fills the matrix with the listed accounts (first 200) and updates the count.
    AccountMatrixModel::FillResult show_accounts(const QList<QVariantMap> &accounts, const QString &previous_session);

    QLabel *matrix_count_label = nullptr;
    QPushButton *refresh_all_btn = nullptr;
    QPushButton *delete_dead_btn = nullptr;
    QPushButton *clear_alerts_btn = nullptr;
    QPushButton *bidirectional_check_btn = nullptr;
    QPushButton *export_bidirectional_btn = nullptr;

private:
    AccountMatrixModel *_model = nullptr;
    AccountMatrixView *_view = nullptr;
};
