#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

// How large the main window opens and how small it may get on a screen offering `available`
// (the screen's available geometry: without task bars, in device-independent pixels). The
// workbench is laid out for 1920 × 1080; a smaller screen (a 1920 × 1080 laptop at 150 % offers
// 1280 × 720) gets a window no larger than itself, opened maximised, so nothing runs off it.
// `frame` is what the window system adds around the window (title bar, borders), when known.
struct WindowSizeRule {
    static constexpr QSize PREFERRED{1920, 1080};

    QSize size;
    QSize minimum;
    bool maximised = false;

    static WindowSizeRule for_screen(const QRect &available, const QMargins &frame = QMargins());
};
