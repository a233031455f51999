// The driving helpers of the GUI-stall benchmark: finding the page's parts and checking what a
// phase did.
#include "stall/stall_bench.h"

#include "ui/workbench/account_matrix_model.h"
#include "ui/workbench/account_matrix_view.h"
#include "ui/workbench/operation_runner.h"
#include "ui/workbench/workbench_page.h"

#include <QPushButton>

#include <cstdio>
#include <cstdlib>

namespace stall_bench {

// Needs `bench.page` set, and must succeed before `expect_selected` or `alert_accounts`, which use
// `bench.matrix` without a null check.
bool find_matrix(Bench &bench) {
    bench.matrix = bench.page->matrix_model();
    bench.matrix_view = bench.page->findChild<AccountMatrixView *>();
    return bench.matrix && bench.matrix_view;
}

void expect_selected(const Bench &bench, int slot) {
    const QString expected = bench.matrix->session_at(slot);
    // Orbs are compared by session name, so `slot` has to be an index into the matrix model.
    if (bench.page->current_session() != expected) {
        std::fprintf(stderr, "orb %d did not select %s (selected: %s)\n", slot, qPrintable(expected),
                     qPrintable(bench.page->current_session()));
        std::exit(1);
    }
}

void alert_accounts(Bench &bench, int count) {
    // The second bound caps `count` at the session list: 50 of 200 alerts slots 0 to 49, while 50
    // of 30 stops after 29.
    for (int i = 0; i < count && i < bench.sessions.size(); ++i)
        bench.matrix->set_session_alert(bench.sessions[i], true);
}

bool running(const Bench &bench, const QString &action) {
    // A linear scan with an exact match on the action text; phases poll it through `pause_until`.
    for (const auto &entry : bench.page->runner().tasks())
        if (entry.second->action == action)
            return true;
    return false;
}

QPushButton *find_button(QWidget *root, const QString &text) {
    // The search is recursive and ignores visibility, so a hidden button matches too.
    for (QPushButton *button : root->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

}  // namespace stall_bench
