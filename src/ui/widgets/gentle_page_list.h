#pragma once

#include <QListView>
#include <QListWidget>
#include <QObject>

class QAbstractScrollArea;

// Gentle paging for any scrolling list: Page Up and Page Down move by 55 % of a page instead of a
// whole one, and the scroll bar's own page step (clicks in the trough) is set to the same amount.
// The page is the viewport's height for lists that scroll by pixels, and the step the list itself
// last chose for lists that scroll by items; it is never taken from a step already shortened here,
// so re-applying after every repaint or render keeps each Page Down the same length. GUI thread.
class GentlePaging : public QObject {
    Q_OBJECT
public:
    static constexpr double page_step_ratio = 0.55;

    // Takes over paging of `area`; the helper is a child of `area` and lives as long as it.
    static GentlePaging *install(QAbstractScrollArea *area);

    // Sets the scroll bar's page step to the gentle step.
    void _apply_gentle_page_step();
    // The distance of one Page Up or Page Down: max(1, floor(page × 0.55)).
    int _gentle_page_delta();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit GentlePaging(QAbstractScrollArea *area);
    int _page_base();

    QAbstractScrollArea *_area;
    // Compared against, never called through: the filter still sees events (focus-out) while the
    // area is being destroyed, when it is no longer a scroll area.
    QObject *_viewport;
    int _natural_step = 0;  // the list's own page step, as it last set it
    int _applied_step = -1;  // what was last set here
    bool _apply_pending = false;
};

// A list widget (item widgets, e.g. the message list) with gentle paging.
class GentlePageList : public QListWidget {
    Q_OBJECT
public:
    static constexpr double page_step_ratio = GentlePaging::page_step_ratio;
    explicit GentlePageList(QWidget *parent = nullptr);
    void _apply_gentle_page_step() { _paging->_apply_gentle_page_step(); }
    int _gentle_page_delta() { return _paging->_gentle_page_delta(); }

private:
    GentlePaging *_paging;
};

// A list view (a model with a painting delegate, e.g. the dialog list) with gentle paging.
class GentlePageListView : public QListView {
    Q_OBJECT
public:
    static constexpr double page_step_ratio = GentlePaging::page_step_ratio;
    explicit GentlePageListView(QWidget *parent = nullptr);
    void _apply_gentle_page_step() { _paging->_apply_gentle_page_step(); }
    int _gentle_page_delta() { return _paging->_gentle_page_delta(); }

private:
    GentlePaging *_paging;
};
