#pragma once

#include "telegram/clock.h"
#include "telegram/sim/sim_world.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace tg::sim {

// An account of a world file: whose session it is and where its session file goes.
struct WorldAccount {
    qint64 user_id = 0;
    QString account_type;  // "workbench" or "listener"
    QString session_name;  // relative, "/" allowed, without ".session"
    // False: the session file carries the account's key, but the key was never signed in (an
    // account whose login was lost).
    bool signed_in = true;
};

// A message a world keeps posting while the program runs (a bot feeding a group, for instance).
// A customer writing to an account now and then is a ticker that types first, reads what the
// account sent it and, every `edit_every` ticks, corrects its last message instead of writing.
struct WorldTicker {
    qint64 from = 0;
    PeerKey to;
    int every_seconds = 60;
    int first_after_seconds = 0;  // 0: every_seconds
    QStringList texts;
    TlValue reply_markup;
    bool reads = false;   // reads the target's messages before each message
    bool types = false;   // a typing notice a moment before each message
    int edit_every = 0;   // 0: never edits
    QStringList edits;    // the corrected texts, in turn
};

// Where a ticker is in its texts and edits: a few numbers, whatever the run's length.
struct WorldTickerState {
    int ticks = 0;
    int next_text = 0;
    int next_edit = 0;
    int last_id = 0;  // the ticker's last message, in its sender's numbering (0: none yet)
};

// One tick: the sender reads what the target sent it (when the ticker reads), then writes its next
// text, or, on every edit_every-th tick with a message to correct, edits that message instead.
// Throws what the world throws.
void run_ticker_step(SimWorld &world, const WorldTicker &ticker, WorldTickerState &state);

struct WorldFile {
    QString name;
    std::shared_ptr<SimWorld> world;
    QList<WorldAccount> accounts;
    QList<WorldTicker> tickers;
    qint64 api_id = 0;
    QString api_hash;
};

// Builds a world from its JSON description (see data/sandbox/demo_world.json for the format).
// Throws AppError naming the file and the fault when it cannot be read or is inconsistent.
WorldFile load_world_file(const QString &path, std::shared_ptr<TelegramClock> clock = system_clock());
WorldFile load_world_json(const QByteArray &json, std::shared_ptr<TelegramClock> clock = system_clock(),
                          const QString &origin = QStringLiteral("world"));

// The keyboard of a world file's "buttons": rows of {"text", "url"} or {"text", "callback"}.
TlValue world_buttons(const QJsonValue &rows);
// With `keyboard` "reply" the rows are a reply keyboard of plain text buttons (only "text" counts);
// anything else gives the inline keyboard above.
TlValue world_buttons(const QJsonValue &rows, const QString &keyboard);

}  // namespace tg::sim
