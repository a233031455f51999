#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

// The API settings tab: the Telegram API id and hash, checked and stored in config.json. GUI thread.
class ApiTab : public QWidget {
    Q_OBJECT
public:
    explicit ApiTab(QWidget *parent = nullptr);

    QLineEdit *api_id_edit = nullptr;
    QLineEdit *api_hash_edit = nullptr;
    QPushButton *save_btn = nullptr;

    // Checks the fields in order and stores them; the first failed check is shown and nothing is saved.
    void save();
};
