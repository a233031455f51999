#pragma once

#include <QSplitter>
#include <QSplitterHandle>

// A splitter handle painted as a dark strip with a light rail (and grip lines across a horizontal
// splitter), with the split cursor and a tool tip that says what dragging it does. GUI thread.
class WorkbenchSplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    WorkbenchSplitterHandle(Qt::Orientation orientation, QSplitter *parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A splitter whose handles are WorkbenchSplitterHandles. GUI thread.
class WorkbenchSplitter : public QSplitter {
    Q_OBJECT
public:
    explicit WorkbenchSplitter(Qt::Orientation orientation, QWidget *parent = nullptr);

protected:
    QSplitterHandle *createHandle() override;
};
