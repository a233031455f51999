#pragma once

#include "accounts/message_row.h"

#include <QDialog>
#include <QString>

class PreviewLabel;
class QLabel;
class QPushButton;

// A received picture, GIF, sticker or video thumbnail at up to 720 x 480, with "打开本地文件" and
// "关闭". The picture is decoded on a worker through the previews' shared cache. Non-modal, deleted
// when closed. GUI thread.
class MediaPreviewDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int PREVIEW_WIDTH = 720;
    static constexpr int PREVIEW_HEIGHT = 480;

    MediaPreviewDialog(const MessageRow &row, const QString &local_path, QWidget *parent = nullptr);

    // Null when the kind has no picture or the file cannot be read.
    PreviewLabel *preview() const { return _preview; }
    QLabel *info_label() const { return _info; }
    QPushButton *open_button() const { return _open; }

Q_SIGNALS:
    // "打开本地文件": the page opens it (or only reveals an executable).
    void open_file_requested(const QString &path);

private:
    QString _path;
    PreviewLabel *_preview = nullptr;
    QLabel *_info = nullptr;
    QPushButton *_open = nullptr;
};
