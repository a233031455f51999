#pragma once

// The fixed timing and size constants of the workbench page and its chat widgets, in one place so
// that the page, its widgets and the tests read the same numbers. Times are milliseconds.

namespace workbench_timing {

// Operation machinery.
inline constexpr int DISPATCHER_CONCURRENCY = 4;
inline constexpr double OPERATION_TIMEOUT_S = 25.0;
inline constexpr double DB_CALL_TIMEOUT_S = 20.0;
inline constexpr double UI_STALL_OVERRUN_WARN_MS = 900.0;
inline constexpr double UI_STALL_WARNING_SPACING_S = 3.0;
inline constexpr double PERF_LOG_UI_THRESHOLD_MS = 120.0;
inline constexpr int INTERACTION_DEFAULT_MS = 1200;

// Account matrix.
inline constexpr int MATRIX_ROWS = 4;
inline constexpr int MATRIX_COLUMNS = 50;
inline constexpr int MATRIX_SIZE = MATRIX_ROWS * MATRIX_COLUMNS;
inline constexpr int ORB_MAX_DIAMETER = 34;  // an orb never grows beyond this
// Below this a three-digit slot number (ORB_MIN_NUMBER_PX) no longer fits its orb; a narrower
// matrix (a 1280 px wide screen) scrolls sideways instead of shrinking the orbs further.
inline constexpr int ORB_MIN_DIAMETER = 22;
inline constexpr int ORB_MIN_NUMBER_PX = 9;   // the smallest slot number that still reads at a glance
inline constexpr int ORB_SPACING = 4;        // between orbs, horizontally and vertically

// Interaction protection and account switching.
inline constexpr int ACCOUNT_SWITCH_GUARD_MS = 320;
inline constexpr int DIALOG_SYNC_CACHED_DELAY_MS = 1200;
inline constexpr int DIALOG_SYNC_RETRY_DELAY_MS = 600;
inline constexpr int ACCOUNT_STATUS_REFRESH_DELAY_MS = 1500;
inline constexpr int ACCOUNT_SUMMARY_REFRESH_DELAY_MS = 2400;
inline constexpr int PREWARM_DELAY_MS = 2200;
inline constexpr int PREWARM_ACCOUNT_LIMIT = 16;
inline constexpr int BIDIRECTIONAL_CHECK_CONCURRENCY = 6;

// Time limits of the account switch's follow-ups.
inline constexpr double DIALOG_SYNC_TIMEOUT_S = 55.0;
inline constexpr double CURRENT_ACCOUNT_REFRESH_TIMEOUT_S = 20.0;
inline constexpr double ACCOUNT_SUMMARY_TIMEOUT_S = 25.0;
inline constexpr int DIALOG_FETCH_LIMIT = 60;

// "刷新所有账号" inspects every account, a few at a time: its limit grows with the number of those
// rounds instead of the 25 s of an ordinary operation.
inline constexpr double REFRESH_ALL_ROUND_S = 45.0;       // one round of parallel inspections
inline constexpr double REFRESH_ALL_MAX_TIMEOUT_S = 3600.0;

// Page timers.
inline constexpr int HEARTBEAT_IDLE_INTERVAL_MS = 20000;   // no accounts
inline constexpr int HEARTBEAT_SMALL_INTERVAL_MS = 12000;  // up to 24 accounts
inline constexpr int HEARTBEAT_MEDIUM_INTERVAL_MS = 18000; // up to 80 accounts
inline constexpr int HEARTBEAT_LARGE_INTERVAL_MS = 24000;  // more
inline constexpr int PRESENCE_INTERVAL_MS = 15000;
inline constexpr int BLINK_INTERVAL_MS = 350;
inline constexpr int REVIEW_REFRESH_INTERVAL_MS = 12000;
inline constexpr int STALL_CHECK_INTERVAL_MS = 1000;

// Opening a dialog and loading its history.
inline constexpr int HISTORY_OPEN_GUARD_MS = 420;
inline constexpr int HISTORY_FETCH_LIMIT = 80;
inline constexpr int HISTORY_INITIAL_LIMIT = 14;
inline constexpr int HISTORY_CACHED_FAST_RENDER_LIMIT = 24;
inline constexpr int WARM_HISTORY_LIMIT = 8;
inline constexpr int HISTORY_SYNC_CACHED_DELAY_MS = 80;
inline constexpr int HISTORY_SYNC_RETRY_DELAY_MS = 140;
inline constexpr int MESSAGE_RENDER_GUARD_MS = 220;
inline constexpr int READ_ACK_DELAY_MS = 220;
inline constexpr int DETAILS_REFRESH_DELAY_MS = 560;
inline constexpr int HISTORY_BACKFILL_DELAY_MS = 1000;
inline constexpr int HISTORY_BACKFILL_RETRY_DELAY_MS = 700;
inline constexpr int MEDIA_WARM_FAST_DELAY_MS = 3000;
inline constexpr int MEDIA_WARM_SLOW_DELAY_MS = 6000;
inline constexpr int MEDIA_WARM_RETRY_DELAY_MS = 1500;
inline constexpr int HISTORY_PREFETCH_DELAY_MS = 900;
inline constexpr int HISTORY_PREFETCH_DIALOG_COUNT = 2;
inline constexpr int HISTORY_PREFETCH_LIMIT = 8;

// Message rendering.
inline constexpr int MESSAGE_RENDER_BATCH_SIZE = 6;
inline constexpr double MESSAGE_RENDER_BATCH_BUDGET_MS = 10.0;
inline constexpr int MESSAGE_RENDER_YIELD_MS = 8;

// Paging and resizing of the chat lists.
inline constexpr double PAGE_STEP_RATIO = 0.55;
inline constexpr int VISIBLE_LISTS_RESIZE_DELAY_MS = 120;
inline constexpr int LIST_RESIZE_REFRESH_DELAY_MS = 160;
inline constexpr int SPLITTER_RELEASE_RESIZE_DELAY_MS = 80;
inline constexpr int DIALOG_RESIZE_THRESHOLD_PX = 12;
inline constexpr int MESSAGE_RESIZE_THRESHOLD_PX = 18;

// Page frame.
inline constexpr int SPLITTER_HANDLE_WIDTH = 16;

// The heartbeat interval for `total_accounts` workbench accounts.
constexpr int desired_heartbeat_interval_ms(int total_accounts) {
    if (total_accounts <= 0)
        return HEARTBEAT_IDLE_INTERVAL_MS;
    if (total_accounts <= 24)
        return HEARTBEAT_SMALL_INTERVAL_MS;
    if (total_accounts <= 80)
        return HEARTBEAT_MEDIUM_INTERVAL_MS;
    return HEARTBEAT_LARGE_INTERVAL_MS;
}

}  // namespace workbench_timing
