#include "ui/workbench/review_panel_wiring.h"

#include "ui/workbench/workbench_page.h"

#include <QLabel>
#include <QPointer>

ReviewPanelController::Hooks review_panel_page_hooks(WorkbenchPage *page) {
    QPointer<WorkbenchPage> guarded(page);
    ReviewPanelController::Hooks hooks;
    hooks.submit_operation = [guarded](ReviewPanelController::Operation operation,
                                       ReviewPanelController::Submission submission) -> quint64 {
        if (guarded.isNull())
            return 0;
        return guarded->_submit_operation(std::move(operation), submission.action, submission.dedupe_key,
                                          submission.replace_key, submission.timeout, submission.serial,
                                          submission.status_sink);
    };
    hooks.is_interaction_busy = [guarded] { return !guarded.isNull() && guarded->_is_interaction_busy(); };
    hooks.is_page_visible = [guarded] {
        return !guarded.isNull() && guarded->is_page_active() && guarded->isVisible();
    };
    hooks.show_status = [guarded](const QString &text) {
        if (!guarded.isNull() && guarded->ui().review_statusbar != nullptr)
            guarded->ui().review_statusbar->setText(text);
    };
    return hooks;
}
