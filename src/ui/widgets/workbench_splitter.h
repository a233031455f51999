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

// A splitter whose handles are WorkbenchSplitterHandles. Given its panes' designed sizes, it keeps
// them where there is room; where there is not (a small screen), every pane gives up its share in
// proportion, no pane below its minimum, instead of the stretching pane alone shrinking to nothing.
// Once the operator drags a handle, the panes stay as arranged. GUI thread.
class WorkbenchSplitter : public QSplitter {
    Q_OBJECT
public:
    explicit WorkbenchSplitter(Qt::Orientation orientation, QWidget *parent = nullptr);

    void set_designed_sizes(const QList<int> &sizes);

    // `designed` scaled down to `available` px in proportion, each at least its `minimums` entry
    // (as far as `available` allows); `designed` itself where it fits.
    static QList<int> fitted_sizes(const QList<int> &designed, const QList<int> &minimums, int available);

protected:
    QSplitterHandle *createHandle() override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _fit_designed_sizes();

    QList<int> _designed;
    bool _arranged_by_operator = false;
};
