#include "ui/dialogs/media_preview_dialog.h"

#include "ui/widgets/preview_label.h"
#include "ui/workbench/chat_link_targets.h"

#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString info_text(const QString &kind) {
    if (kind == QLatin1String("image"))
        return QStringLiteral("图片预览");
    if (kind == QLatin1String("sticker"))
        return QStringLiteral("贴纸预览");
    if (kind == QLatin1String("video"))
        return QStringLiteral("视频缩略预览");
    if (kind == QLatin1String("gif"))
        return QStringLiteral("GIF预览");
    if (kind == QLatin1String("file"))
        return QStringLiteral("文件预览");
    return QStringLiteral("媒体预览");
}

}  // namespace

MediaPreviewDialog::MediaPreviewDialog(const MessageRow &row, const QString &local_path, QWidget *parent)
    : QDialog(parent), _path(QFileInfo(local_path).absoluteFilePath()) {
    setWindowTitle(QStringLiteral("媒体预览"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(780, 620);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);
    QString title = row.file_name.trimmed();
    if (title.isEmpty())
        title = row.text.trimmed();
    if (title.isEmpty())
        title = QStringLiteral("媒体消息");
    auto *title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("title"));
    title_label->setTextFormat(Qt::PlainText);
    title_label->setWordWrap(true);
    layout->addWidget(title_label);

    const QString kind = row.media_kind.isEmpty() ? infer_media_kind(local_path) : row.media_kind;
    const bool pictured = kind == QLatin1String("gif") || kind == QLatin1String("image") ||
                          kind == QLatin1String("video") || kind == QLatin1String("sticker");
    // A video shows its thumbnail; a file of its own that is no picture has nothing to show.
    QString picture = local_path;
    if (!is_direct_preview_path(picture))
        picture = row.media_preview;
    if (pictured && is_direct_preview_path(picture) && QFileInfo(picture).isFile()) {
        auto *holder = new QFrame(this);
        holder->setObjectName(QStringLiteral("mediaPreviewHolder"));
        holder->setStyleSheet(QStringLiteral("#mediaPreviewHolder{background:#101923;border-radius:16px;}"));
        auto *holder_layout = new QVBoxLayout(holder);
        holder_layout->setContentsMargins(14, 14, 14, 14);
        auto *label = new PreviewLabel(holder);
        const bool animated = picture.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive);
        if (label->load(picture, QSize(PREVIEW_WIDTH, PREVIEW_HEIGHT), animated)) {
            _preview = label;
            holder_layout->addWidget(label, 0, Qt::AlignCenter);
            layout->addWidget(holder, 1);
        } else {
            delete holder;
        }
    }
    _info = new QLabel(info_text(kind), this);
    _info->setObjectName(QStringLiteral("subtitle"));
    layout->addWidget(_info);
    if (!_preview)
        layout->addStretch(1);

    auto *buttons = new QHBoxLayout;
    _open = new QPushButton(QStringLiteral("打开本地文件"), this);
    connect(_open, &QPushButton::clicked, this, [this] { Q_EMIT open_file_requested(_path); });
    buttons->addWidget(_open);
    auto *close = new QPushButton(QStringLiteral("关闭"), this);
    close->setProperty("secondary", true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    buttons->addStretch(1);
    layout->addLayout(buttons);
}
