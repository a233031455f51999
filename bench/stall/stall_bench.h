#pragma once

#include <QString>
#include <QStringList>

#include <random>

class AccountMatrixModel;
class AccountMatrixView;
class MainWindow;
class QPushButton;
class QWidget;
class WorkbenchPage;

// The GUI-stall benchmark's workload: what it drives, the world's shape, and the phases the
// PHASES table of bench_gui_stall.cpp runs in order.
namespace stall_bench {

constexpr int ACCOUNTS = 200;
constexpr int ALERTING = 50;
// Accounts with a full dialog list (the reload's 60), for the cached switches and the filter.
constexpr int LARGE_FIRST = 30;
constexpr int LARGE_ACCOUNTS = 8;
constexpr int LARGE_DIALOGS = 60;
constexpr int CUSTOMERS = 60;
// Leads already in the group when the listener first starts: that start reads only the group's
// newest 24 messages, so older leads would never become items. The other 36 are posted live.
constexpr int LEADS_BEFORE = 24;

// What the workload drives.
struct Bench {
    MainWindow *window = nullptr;
    WorkbenchPage *page = nullptr;
    AccountMatrixModel *matrix = nullptr;
    AccountMatrixView *matrix_view = nullptr;
    QStringList sessions;  // the world's workbench sessions, in account order
    std::mt19937 random{20260101};
};

// ---- Driving the page (stall_bench.cpp) ----------------------------------------------------------

// Finds the page's account matrix; false when it shows none.
bool find_matrix(Bench &bench);
// Ends the run when orb `slot` is not the selected account: a switch that did not happen would
// make the phase measure an idle page.
void expect_selected(const Bench &bench, int slot);
// Puts the first `count` accounts in alert.
void alert_accounts(Bench &bench, int count);
// True while an operation submitted as `action` is queued or running on the page.
bool running(const Bench &bench, const QString &action);
// The push button under `root` showing `text`; nullptr when there is none.
QPushButton *find_button(QWidget *root, const QString &text);

// ---- The account phases (stall_phases_accounts.cpp) ----------------------------------------------

void phase_startup(Bench &bench);
void phase_reload(Bench &bench);
void phase_switch_click(Bench &bench);
void phase_switch_index(Bench &bench);
void phase_blink(Bench &bench);
void phase_heartbeat(Bench &bench);
void phase_refresh_all(Bench &bench);
void warm_large_accounts(Bench &bench);
void phase_switch_cached(Bench &bench);
void phase_dialog_filter(Bench &bench);
void phase_batch_states(Bench &bench);

// ---- The chat phases (stall_phases_chat.cpp) -----------------------------------------------------

// Writes the pictures of the image dialogs into `dir` and builds their histories; false when a
// file cannot be written.
bool prepare_image_dialogs(const QString &dir);
void phase_open_dialogs(Bench &bench);
// Prints the open_dialogs phase's open-to-first-paint times, as ratios to one frame.
void print_open_from_cache();
void phase_compose_send(Bench &bench);
void phase_live_updates(Bench &bench);

// ---- The review phase (stall_phases_review.cpp) --------------------------------------------------

void phase_review(Bench &bench);

}  // namespace stall_bench
