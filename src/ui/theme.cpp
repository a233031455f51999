#include "ui/theme.h"

const char TELEGRAM_STYLE[] = R"QSS(
* {
    background: transparent;
    color: #eff4fb;
    font-family: "Segoe UI", "Microsoft YaHei", "PingFang SC", sans-serif;
    font-size: 13px;
}
QMainWindow, QDialog {
    background: #0d141b;
}
QMenu, QToolTip {
    background: #17212b;
    border: 1px solid rgba(255, 255, 255, 0.08);
}
/* An entry that cannot be used (paste with nothing to paste) reads as such. */
QMenu::item:disabled {
    color: rgba(255, 255, 255, 0.35);
}
QFrame#rootSurface {
    background: #0e1621;
    border: 1px solid rgba(255, 255, 255, 0.03);
}
QFrame#navRail, QFrame#leftPanel {
    background: #17212b;
    border: none;
    border-right: 1px solid rgba(255, 255, 255, 0.05);
}
QFrame#chatPanel {
    background: #0e1621;
}
QFrame#headerBar, QFrame#panelHeader {
    background: #17212b;
    border: none;
    border-bottom: 1px solid rgba(255, 255, 255, 0.04);
}
#toolCard, #card {
    background: #17212b;
    border: 1px solid rgba(255, 255, 255, 0.05);
    border-radius: 16px;
}
QFrame#card[out="true"] {
    background: #2b5278;
}
QLabel#bubbleSender {
    color: #9fd0ff;
    font-weight: 700;
}
QFrame#bubbleReply {
    background: rgba(255, 255, 255, 0.08);
    border: none;
    border-left: 3px solid rgba(255, 255, 255, 0.35);
    border-radius: 8px;
}
QLabel#bubbleReplyTitle {
    color: #c9ebff;
    font-weight: 700;
}
QLabel#bubbleReplyText {
    color: #dfe9f6;
}
QLabel#bubbleText {
    color: white;
}
QLabel#bubbleKind {
    color: #d9e7ff;
    font-weight: 700;
}
QLabel#bubbleHint, QLabel#bubbleTime {
    color: #9cb7d5;
    font-size: 11px;
}
QLabel#bubbleFileChip {
    color: #dfe8f3;
    background: rgba(255, 255, 255, 0.06);
    border-radius: 10px;
    padding: 6px 10px;
}
QLabel#bubbleEmojiChip {
    color: #cfe7ff;
    background: rgba(255, 255, 255, 0.08);
    border-radius: 9px;
    padding: 4px 8px;
    font-size: 11px;
}
QPushButton#bubbleButton {
    background: rgba(78, 158, 255, 0.20);
    color: #d9ecff;
    border: 1px solid rgba(128, 190, 255, 0.35);
    border-radius: 10px;
    padding: 6px 12px;
    font-weight: 700;
}
QPushButton#bubbleButton:hover {
    background: rgba(78, 158, 255, 0.32);
}
QLabel#bubbleReadMark {
    color: #9ee37d;
    font-size: 12px;
    font-weight: 700;
}
QSplitter#workbenchSplitter::handle:horizontal {
    background: rgba(78, 150, 220, 0.16);
    border-left: 1px solid rgba(128, 200, 255, 0.35);
    border-right: 1px solid rgba(128, 200, 255, 0.35);
    margin: 0 2px;
}
QSplitter#workbenchSplitter::handle:horizontal:hover {
    background: rgba(99, 171, 255, 0.34);
}
QFrame#splitterGripHint {
    background: rgba(110, 177, 255, 0.52);
    border-radius: 2px;
}
QListView#chatList {
    background: transparent;
    border: none;
    padding: 0;
}
QListView#chatList::item {
    border: none;
    margin: 0;
    padding: 0;
}
QListView#chatList::item:selected {
    background: transparent;
}
QLabel#title {
    font-size: 18px;
    font-weight: 800;
    color: white;
}
QLabel#subtitle {
    color: #91a6c2;
}
QLabel#dialogTitle {
    color: white;
    font-weight: 700;
}
QLabel#dialogPreview {
    color: #8ea7c7;
}
QLabel#dialogMeta {
    color: #7d90a8;
}
QLabel#unreadBadge {
    background: #64b5f6;
    color: #072337;
    min-width: 22px;
    max-width: 22px;
    min-height: 22px;
    max-height: 22px;
    border-radius: 11px;
    padding: 0;
    font-size: 11px;
    font-weight: 800;
    qproperty-alignment: AlignCenter;
}
QLabel#emptyState {
    color: #9cb0c8;
    font-size: 15px;
    padding: 40px 20px;
}
QTextEdit#composerBox {
    background: #17212b;
    border-radius: 18px;
    padding: 12px 14px;
}
QLabel#avatarBubble {
    color: white;
    font-weight: 800;
}

QPushButton {
    background: #5288c1;
    color: white;
    border: none;
    border-radius: 11px;
    padding: 10px 16px;
    font-weight: 700;
}
QPushButton:hover {
    background: #6097d1;
}
QPushButton:pressed {
    background: #4678ad;
}
QPushButton[secondary="true"] {
    background: #242f3d;
    color: #d7e3f3;
    border: 1px solid rgba(255, 255, 255, 0.06);
}
QPushButton[secondary="true"]:hover {
    background: #2b3a4a;
}
QPushButton[danger="true"] {
    background: #b54242;
    color: white;
}
QPushButton[danger="true"]:hover {
    background: #c95757;
}
QPushButton[iconOnly="true"] {
    min-width: 40px;
    max-width: 40px;
    min-height: 40px;
    max-height: 40px;
    padding: 0;
    border-radius: 12px;
    font-size: 18px;
}
QPushButton[compact="true"] {
    min-height: 34px;
    padding: 7px 12px;
    border-radius: 10px;
}
/* The padding of a compact button would widen an icon button past its 40 px square. */
QPushButton[compact="true"][iconOnly="true"] {
    padding: 0;
    border-radius: 12px;
}
QPushButton[nav="true"] {
    background: transparent;
    border-radius: 16px;
    padding: 12px 14px;
    min-width: 96px;
    min-height: 46px;
    font-size: 14px;
    text-align: left;
}
QPushButton[nav="true"]:hover {
    background: rgba(255, 255, 255, 0.06);
}
QPushButton[nav="true"][navActive="true"] {
    background: #2b5278;
}
QPushButton:disabled,
QPushButton[secondary="true"]:disabled,
QPushButton[danger="true"]:disabled,
QPushButton#bubbleButton:disabled {
    background: #1f2833;
    color: rgba(215, 227, 243, 0.35);
    border: 1px solid rgba(255, 255, 255, 0.04);
}
QPushButton[nav="true"]:disabled {
    background: transparent;
    color: rgba(215, 227, 243, 0.35);
}

QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox, QDoubleSpinBox, QListWidget, QListView,
QTableWidget, QTableView {
    background: #242f3d;
    border: 1px solid rgba(255, 255, 255, 0.08);
    border-radius: 12px;
    padding: 8px 10px;
    selection-background-color: #2b5278;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QComboBox:focus {
    border: 1px solid rgba(99, 171, 255, 0.55);
}
QComboBox QAbstractItemView {
    background: #242f3d;
    selection-background-color: #2b5278;
}

QScrollArea {
    background: transparent;
    border: none;
}
QScrollBar {
    background: transparent;
    border: none;
}
QScrollBar:vertical {
    width: 10px;
}
QScrollBar::handle:vertical {
    background: rgba(255, 255, 255, 0.18);
    border-radius: 5px;
    min-height: 24px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical,
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {
    background: transparent;
    border: none;
    height: 0;
}
QScrollBar:horizontal, QScrollBar::handle:horizontal,
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal,
QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal {
    background: transparent;
    border: none;
}
/* The account matrix scrolls sideways on a narrow window: its bar shows. */
QTableView#accountMatrix QScrollBar:horizontal {
    height: 10px;
}
QTableView#accountMatrix QScrollBar::handle:horizontal {
    background: rgba(255, 255, 255, 0.18);
    border-radius: 5px;
    min-width: 24px;
}

QTabWidget::pane {
    border: none;
}
QTabBar::tab {
    background: #242f3d;
    padding: 10px 14px;
    border-radius: 10px;
    margin-right: 8px;
}
QTabBar::tab:selected {
    background: #2b5278;
}

QTableView, QTableWidget {
    gridline-color: rgba(255, 255, 255, 0.05);
}
QTableView::item, QTableWidget::item {
    padding: 6px;
}
QHeaderView::section {
    background: #17212b;
    border: none;
    padding: 8px;
    color: #cfe2f7;
}
QTableCornerButton::section {
    background: #17212b;
    border: none;
}

QCheckBox {
    spacing: 8px;
}
QCheckBox::indicator {
    width: 18px;
    height: 18px;
}
QCheckBox::indicator:unchecked {
    background: #242f3d;
    border: 1px solid rgba(255, 255, 255, 0.10);
    border-radius: 6px;
}
QCheckBox::indicator:checked {
    background: #5288c1;
    border-radius: 6px;
}
)QSS";
