#pragma once

#include <QObject>
#include <QStringList>

class QWidget;

// Lets files from the desktop be dropped on a widget (the message list's viewport): a drag that
// carries at least one local file is accepted, and its drop tells the local paths. The drop handler
// only tells: whatever asks the operator runs after it has returned, so the drag source is never
// held in its drag loop by a modal box. GUI thread.
class FileDropFilter : public QObject {
    Q_OBJECT
public:
    // Watches `target` (and lets it accept drops); a child of it.
    static FileDropFilter *install(QWidget *target);

Q_SIGNALS:
    void files_dropped(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit FileDropFilter(QWidget *target);
};
