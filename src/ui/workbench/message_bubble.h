#pragma once

#include "accounts/message_row.h"

#include <QFrame>
#include <QList>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class PreviewLabel;

// One message as a bubble: sender, quoted reply, inline preview, media controls, text, custom
// emoji, inline buttons and the time with the read mark. Its look comes from the application style
// sheet (object names, and the `out` property for own messages). Pictures are decoded on a worker
// at their final size; the bubble's size is final when it is built. GUI thread.
class MessageBubble : public QFrame {
    Q_OBJECT
public:
    using OpenMediaCallback = std::function<void(const MessageRow &row, bool preview)>;
    using ButtonCallback = std::function<void(const MessageRow &row, const ButtonCell &cell)>;
    using LinkCallback = std::function<void(const QString &url)>;

    // Inline previews fit into this box.
    static constexpr int PREVIEW_MAX_WIDTH = 420;
    static constexpr int PREVIEW_MAX_HEIGHT = 320;
    // Custom emoji shown at most, and the side of each.
    static constexpr int CUSTOM_EMOJI_LIMIT = 12;
    static constexpr int CUSTOM_EMOJI_SIZE = 30;
    // The square an animated sticker without its picture takes.
    static constexpr int STICKER_PLACEHOLDER_SIZE = 120;

    explicit MessageBubble(const MessageRow &row, OpenMediaCallback open_media = {},
                           ButtonCallback on_button = {}, LinkCallback on_link = {}, QWidget *parent = nullptr);

    const MessageRow &row() const { return _row; }

    // "…" while sending, "√√" once the peer read it, else "√".
    static QString _read_status_text(const MessageRow &row);
    // The label of the media section's kind, e.g. "[图片]".
    static QString media_kind_text(const QString &kind);
    // Sets the row's read flag, ends its sending state and refreshes the mark.
    void update_peer_read(bool flag);

    // The width the bubble's text takes unwrapped, with its margins: a list gives it this much room
    // (up to its limit) so that short messages do not wrap at the label's own guess.
    int natural_width();

    // Lets the bubble's animations play (true only while it is on screen).
    void set_animations_playing(bool playing);
    // The previews and emoji pictures of the bubble.
    QList<PreviewLabel *> picture_labels() const;

    // The parts built for the row (null or empty when absent).
    QLabel *sender_label = nullptr;
    QFrame *reply_box = nullptr;
    PreviewLabel *preview_label = nullptr;
    QLabel *kind_label = nullptr;
    QList<QLabel *> hint_labels;
    QLabel *file_chip = nullptr;
    QLabel *sticker_placeholder = nullptr;
    QPushButton *media_button = nullptr;
    QLabel *text_label = nullptr;
    QList<PreviewLabel *> emoji_labels;
    QLabel *emoji_chip = nullptr;
    QList<QPushButton *> inline_buttons;
    QLabel *time_label = nullptr;
    QLabel *read_label = nullptr;

Q_SIGNALS:
    void clicked(const MessageRow &row);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build();
    void _add_reply(class QVBoxLayout *layout);
    void _add_preview(QVBoxLayout *layout);
    void _add_media_section(QVBoxLayout *layout);
    void _add_custom_emoji(QVBoxLayout *layout);
    void _add_buttons(QVBoxLayout *layout);
    void _add_meta(QVBoxLayout *layout);

    MessageRow _row;
    OpenMediaCallback _open_media;
    ButtonCallback _on_button;
    LinkCallback _on_link;
};
