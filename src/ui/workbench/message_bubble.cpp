#include "ui/workbench/message_bubble.h"

#include "ui/widgets/preview_label.h"
#include "ui/workbench/chat_text.h"
#include "ui/workbench/chat_time.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A folder or a blank path does not count as a file.
bool file_exists(const QString &path) { return !path.trimmed().isEmpty() && QFileInfo(path).isFile(); }

bool is_picture_kind(const QString &kind) {
    return kind == QLatin1String("gif") || kind == QLatin1String("image") || kind == QLatin1String("sticker");
}

QLabel *make_label(const QString &text, const char *object_name, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

// `loaded` matters for images, videos and GIFs only, and `has_file` only for kinds not named here;
// stickers, audio and files keep one text throughout.
QString media_button_text(const QString &kind, bool loaded, bool has_file) {
    if (kind == QLatin1String("sticker"))
        return QStringLiteral("点击查看");
    if (kind == QLatin1String("audio"))
        return QStringLiteral("点击播放");
    if (kind == QLatin1String("file"))
        return QStringLiteral("点击打开");
    if (kind == QLatin1String("image"))
        return loaded ? QStringLiteral("打开图片") : QStringLiteral("加载图片");
    if (kind == QLatin1String("video"))
        return loaded ? QStringLiteral("打开视频") : QStringLiteral("加载视频");
    if (kind == QLatin1String("gif"))
        return loaded ? QStringLiteral("打开GIF") : QStringLiteral("加载GIF");
    return has_file ? QStringLiteral("打开媒体") : QStringLiteral("加载预览");
}

}  // namespace

MessageBubble::MessageBubble(const MessageRow &row, OpenMediaCallback open_media, ButtonCallback on_button,
                             LinkCallback on_link, QWidget *parent)
    : QFrame(parent), _row(row), _open_media(std::move(open_media)), _on_button(std::move(on_button)),
      _on_link(std::move(on_link)) {
    setObjectName(QStringLiteral("card"));
    setProperty("out", row.out);
    // A sticker stands on the wallpaper by itself, as in Telegram: no bubble around it.
    if (row.media_kind == QLatin1String("sticker")) {
        setProperty("sticker", true);
        setStyleSheet(QStringLiteral("QFrame#card{background:transparent;border:none;}"));
    }
    _build();
}

QString MessageBubble::_read_status_text(const MessageRow &row) {
    if (row.outcome_unknown)
        return QStringLiteral("发送结果未知");
    if (row.sending)
        return QStringLiteral("…");
    return row.peer_read ? QStringLiteral("√√") : QStringLiteral("√");
}

QString MessageBubble::media_kind_text(const QString &kind) {
    static const QHash<QString, QString> texts = {
        {QStringLiteral("image"), QStringLiteral("[图片]")},   {QStringLiteral("video"), QStringLiteral("[视频]")},
        {QStringLiteral("gif"), QStringLiteral("[GIF]")},      {QStringLiteral("sticker"), QStringLiteral("[贴纸]")},
        {QStringLiteral("audio"), QStringLiteral("[音频]")},   {QStringLiteral("file"), QStringLiteral("[文件]")},
        {QStringLiteral("dice"), QStringLiteral("[动态表情]")}};
    // An unknown kind gets the general media text, so the label is never blank.
    return texts.value(kind, QStringLiteral("[媒体消息]"));
}

void MessageBubble::_build() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);

    if (!_row.out && !_row.sender_name.isEmpty()) {
        sender_label = make_label(_row.sender_name, "bubbleSender", this);
        sender_label->setTextFormat(Qt::PlainText);
        layout->addWidget(sender_label);
    }
    _add_reply(layout);
    _add_preview(layout);
    _add_media_section(layout);
    // The file name is the file chip's; a picture, GIF or sticker shows no name at all.
    const QString &text = _row.text;
    if (!text.isEmpty()) {
        text_label = make_label(QString(), "bubbleText", this);
        configure_chat_text_label(text_label, text, _on_link, _row.entities);
        layout->addWidget(text_label);
    }
    _add_custom_emoji(layout);
    _add_buttons(layout);
    _add_meta(layout);
}

void MessageBubble::_add_reply(QVBoxLayout *layout) {
    // The quoted text decides: a sender without a body gives no reply box.
    const QString body = _row.reply_preview_text.trimmed();
    if (body.isEmpty())
        return;
    reply_box = new QFrame(this);
    reply_box->setObjectName(QStringLiteral("bubbleReply"));
    auto *box = new QVBoxLayout(reply_box);
    box->setContentsMargins(8, 6, 8, 6);
    box->setSpacing(2);
    const QString sender = _row.reply_preview_sender.trimmed();
    auto *title = make_label(sender.isEmpty() ? QStringLiteral("引用消息") : sender, "bubbleReplyTitle", reply_box);
    // Names are shown as typed; with the automatic format, a name that looks like markup would be
    // rendered as rich text.
    title->setTextFormat(Qt::PlainText);
    box->addWidget(title);
    auto *text = make_label(QString(), "bubbleReplyText", reply_box);
    configure_chat_text_label(text, body, _on_link);
    box->addWidget(text);
    layout->addWidget(reply_box);
}

void MessageBubble::_add_preview(QVBoxLayout *layout) {
    const QString &kind = _row.media_kind;
    if (!(is_picture_kind(kind) || kind == QLatin1String("video")))
        return;
    const QString path = _row.media_preview.trimmed();
    // A .tgs path is not handed to the loader. `preview_label` stays null, and the media section
    // then shows its label and button.
    if (path.isEmpty() || path.endsWith(QLatin1String(".tgs"), Qt::CaseInsensitive))
        return;
    auto *label = new PreviewLabel(this);
    label->setObjectName(QStringLiteral("bubblePreview"));
    const bool animated = path.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive);
    // The label is deleted before it reaches `preview_label`, so a picture that fails to load
    // leaves the bubble with its media controls.
    if (!label->load(path, QSize(PREVIEW_MAX_WIDTH, PREVIEW_MAX_HEIGHT), animated)) {
        delete label;
        return;
    }
    label->setCursor(Qt::PointingHandCursor);
    // Presses on the picture arrive in `eventFilter`, which opens the media.
    label->installEventFilter(this);
    preview_label = label;
    layout->addWidget(label, 0, Qt::AlignLeft);
}

void MessageBubble::_add_media_section(QVBoxLayout *layout) {
    const QString &kind = _row.media_kind;
    if (kind.isEmpty())
        return;
    const bool video = kind == QLatin1String("video");
    const bool loaded = (video && file_exists(_row.media_path)) ||
                        (is_picture_kind(kind) && (file_exists(_row.media_path) || file_exists(_row.media_preview)));
    const bool previewed = preview_label != nullptr;
    const bool controls_hidden = (is_picture_kind(kind) && previewed) || (video && loaded && previewed);
    auto add_hint = [&](const QString &text) {
        QLabel *hint = make_label(text, "bubbleHint", this);
        hint->setWordWrap(true);
        hint_labels.append(hint);
        layout->addWidget(hint);
    };
    if (kind == QLatin1String("sticker") && !previewed) {
        // An animated sticker without its picture yet: a placeholder that opens it.
        sticker_placeholder = make_label(QStringLiteral("贴纸"), "bubbleStickerPlaceholder", this);
        sticker_placeholder->setAlignment(Qt::AlignCenter);
        sticker_placeholder->setFixedSize(STICKER_PLACEHOLDER_SIZE, STICKER_PLACEHOLDER_SIZE);
        sticker_placeholder->setStyleSheet(QStringLiteral(
            "QLabel{background:rgba(16,25,35,150);border-radius:20px;color:#dde6f0;font-size:22px;}"));
        if (_open_media) {
            sticker_placeholder->setCursor(Qt::PointingHandCursor);
            sticker_placeholder->installEventFilter(this);
        }
        layout->addWidget(sticker_placeholder, 0, Qt::AlignLeft);
        return;
    }
    if (!controls_hidden) {
        kind_label = make_label(media_kind_text(kind), "bubbleKind", this);
        layout->addWidget(kind_label);
        if (video)
            add_hint(QStringLiteral("点击缩略图或按钮打开视频"));
        else if (kind == QLatin1String("gif"))
            add_hint(QStringLiteral("GIF 会在加载后直接显示"));
    }
    if (kind == QLatin1String("audio"))
        add_hint(_open_media ? QStringLiteral("用系统播放器播放")
                             : QStringLiteral("语音或音频消息"));

    auto *actions = new QHBoxLayout;
    actions->setSpacing(8);
    if (!_row.file_name.isEmpty() && !controls_hidden && kind != QLatin1String("sticker")) {
        file_chip = make_label(_row.file_name, "bubbleFileChip", this);
        file_chip->setTextFormat(Qt::PlainText);
        if (_open_media) {
            file_chip->setCursor(Qt::PointingHandCursor);
            file_chip->installEventFilter(this);
        }
        actions->addWidget(file_chip);
    }
    if (_open_media && kind != QLatin1String("dice") && !controls_hidden) {
        const bool has_file = !_row.media_path.isEmpty() || !_row.media_preview.isEmpty();
        media_button = new QPushButton(media_button_text(kind, loaded, has_file), this);
        media_button->setProperty("secondary", true);
        media_button->setCursor(Qt::PointingHandCursor);
        connect(media_button, &QPushButton::clicked, this, [this] { _open_media(_row, false); });
        actions->addWidget(media_button);
    }
    if (actions->count() > 0) {
        actions->addStretch(1);
        layout->addLayout(actions);
    } else {
        delete actions;
    }
}

void MessageBubble::_add_custom_emoji(QVBoxLayout *layout) {
    QStringList paths;
    for (const QString &path : _row.custom_emoji_previews)
        if (!path.trimmed().isEmpty())
            paths.append(path.trimmed());
    if (!paths.isEmpty()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        for (const QString &path : paths) {
            // Only pictures that loaded count towards the limit, so a broken path does not use up
            // a place.
            if (emoji_labels.size() >= CUSTOM_EMOJI_LIMIT)
                break;
            auto *label = new PreviewLabel(this);
            label->setObjectName(QStringLiteral("bubbleEmoji"));
            const bool animated = path.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive);
            if (!label->load(path, QSize(CUSTOM_EMOJI_SIZE, CUSTOM_EMOJI_SIZE), animated, true)) {
                delete label;
                continue;
            }
            emoji_labels.append(label);
            row->addWidget(label);
        }
        // No picture loaded, so the parentless row is dropped rather than left as an empty gap in
        // the column.
        if (emoji_labels.isEmpty()) {
            delete row;
            return;
        }
        row->addStretch(1);
        layout->addLayout(row);
        return;
    }
    // The chip with the bare number stands in when the message has custom emoji but no preview
    // paths.
    if (_row.custom_emoji_count > 0) {
        emoji_chip = make_label(QStringLiteral("动态表情 x%1").arg(_row.custom_emoji_count), "bubbleEmojiChip", this);
        layout->addWidget(emoji_chip, 0, Qt::AlignLeft);
    }
}

void MessageBubble::_add_buttons(QVBoxLayout *layout) {
    for (const QList<ButtonCell> &cells : _row.buttons) {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 2, 0, 0);
        row->setSpacing(6);
        for (const ButtonCell &cell : cells) {
            // Cells with blank text are left out, and a row made only of such cells is deleted
            // below.
            const QString text = cell.text.trimmed();
            if (text.isEmpty())
                continue;
            auto *button = new QPushButton(text, this);
            button->setObjectName(QStringLiteral("bubbleButton"));
            button->setCursor(Qt::PointingHandCursor);
            button->setMinimumHeight(30);
            // The lambda keeps its own copy of `cell`, since the loop's reference says nothing
            // about its lifetime at click time. Without a callback the button stays visible but
            // disabled.
            if (_on_button)
                connect(button, &QPushButton::clicked, this, [this, cell] { _on_button(_row, cell); });
            else
                button->setEnabled(false);
            inline_buttons.append(button);
            // Equal stretch shares the width evenly: three buttons get a third each, as far as
            // their minimum sizes allow.
            row->addWidget(button, 1);
        }
        if (row->count() > 0)
            layout->addLayout(row);
        else
            delete row;
    }
}

void MessageBubble::_add_meta(QVBoxLayout *layout) {
    auto *meta = new QHBoxLayout;
    meta->setContentsMargins(0, 0, 0, 0);
    meta->addStretch(1);
    time_label = make_label(format_clock(_row.date), "bubbleTime", this);
    meta->addWidget(time_label);
    if (_row.out) {
        read_label = make_label(_read_status_text(_row), "bubbleReadMark", this);
        // The request left but no answer came: the operator checks the chat before sending again.
        if (_row.outcome_unknown)
            read_label->setToolTip(QStringLiteral("请求已发出但未等到回应，消息可能已送达，请先查看会话再决定是否重发"));
        meta->addWidget(read_label);
    }
    layout->addLayout(meta);
}

void MessageBubble::update_peer_read(bool flag) {
    _row.peer_read = flag;
    // A read report also ends the sending state; otherwise "…" would hide the mark. With `flag`
    // false the label changes to a single "√".
    _row.sending = false;
    if (read_label)
        read_label->setText(_read_status_text(_row));
}

int MessageBubble::natural_width() {
    // Polishing applies style sheet fonts and padding first; measuring earlier would use the
    // default font.
    ensurePolished();
    int width = 0;
    if (text_label) {
        text_label->ensurePolished();
        // The label's own hint may reflect wrapped lines, so its text is laid out again in a
        // document, whose ideal width tells how much room it wants. The text is read as HTML, so
        // the label must hold markup for this to fit.
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setDefaultFont(text_label->font());
        document.setHtml(text_label->text());
        width = static_cast<int>(std::ceil(document.idealWidth())) + 4;
    }
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    // The wider of text and other content wins, and margins are added once. With an ideal width of
    // 150.2, the text needs 151 + 4 = 155; a size hint of 120 less margins of 24 leaves 96, so the
    // result is 155 + 24 = 179.
    return std::max(width, sizeHint().width() - margins.left() - margins.right()) + margins.left() +
           margins.right();
}

void MessageBubble::set_animations_playing(bool playing) {
    for (PreviewLabel *label : picture_labels())
        label->set_playing_allowed(playing);
}

QList<PreviewLabel *> MessageBubble::picture_labels() const {
    // The list is a copy, so putting the preview in front does not alter `emoji_labels`.
    QList<PreviewLabel *> labels = emoji_labels;
    if (preview_label)
        labels.prepend(preview_label);
    return labels;
}

void MessageBubble::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked(_row);
    // The signal goes out first, while the bubble still handles the press; the base class then
    // gets the event for every button.
    QFrame::mousePressEvent(event);
}

bool MessageBubble::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::MouseButtonPress && _open_media && watched != nullptr &&
        (watched == preview_label || watched == sticker_placeholder)) {
        _open_media(_row, true);
        return true;
    }
    if (event->type() == QEvent::MouseButtonPress && _open_media && watched != nullptr && watched == file_chip) {
        _open_media(_row, false);
        return true;
    }
    return QFrame::eventFilter(watched, event);
}
