#pragma once

#include "telegram/session/session_records.h"

#include <QList>

#include <functional>
#include <memory>

namespace tg {

class SessionStore;
struct SessionWrite;

// Runs one job on a background thread. Tests pass their own to hold jobs back.
using SessionWriteExecutor = std::function<void(std::function<void()>)>;

// The process's session-writing threads (two, started on first use, joined at exit).
SessionWriteExecutor background_session_executor();

// Writes one session file off the caller's thread. A client learns peers from almost every answer;
// writing them where the answer arrives would put a transaction, its fsync and up to the store's
// 350 ms lock wait on the client's thread (the GUI thread for the workbench). Writes are queued in
// the order given and written by the executor, consecutive peer writes merged into one transaction.
// A file that stays locked is tried three times, then the batch is dropped with a warning (the
// client's cache in memory still has it). close() writes whatever is still queued before the store
// closes.
//
// Owner's thread for the calls below; the writing happens on the executor's thread, through the
// store's own lock. Reading the store stays possible at any time (its 0.35 s lock wait applies).
class SessionWriter {
public:
    explicit SessionWriter(std::shared_ptr<SessionStore> store, SessionWriteExecutor executor = {});
    // Closes (see close()).
    ~SessionWriter();
    SessionWriter(const SessionWriter &) = delete;
    SessionWriter &operator=(const SessionWriter &) = delete;

    // Queued; never touches the file on the calling thread. Ignored once closed.
    void upsert_entities(QList<EntityRow> rows);
    void set_self_user_id(qint64 user_id);
    void set_dc(SessionDc dc);
    // Rows of the update_state table (the account's at id 0, channels' under their bare id).
    void set_update_states(QList<UpdateStateRow> rows);

    // Waits for the try in progress on the background thread (its retries are given up), writes
    // what is still queued on the calling thread (one try each, in order), then closes the store.
    // Idempotent.
    void close();
    bool is_closed() const;
    // Writes queued and not yet taken up by a writing thread.
    int pending() const;

    struct State;

private:
    void _enqueue(SessionWrite write);

    std::shared_ptr<State> _state;
};

}  // namespace tg
