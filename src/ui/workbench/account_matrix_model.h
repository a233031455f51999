#pragma once

#include "ui/workbench/orb_style.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <vector>

// One slot of the account matrix.
struct AccountOrb {
    int slot_index = 0;
    QVariantMap account;  // empty: the slot shows no account
    bool active = false;  // the selected account's orb
    bool alert = false;   // unread private messages to look at
    bool blink_on = false;
    OrbLook look;         // what the slot shows, kept current by update_style
};

// The 200 account slots of the workbench in 4 rows of 50: slot i is row i / 50, column i % 50.
// The slots are created once and only re-filled; a slot reports dataChanged only when what it shows
// changed, so a blink repaints the alerting orbs alone. GUI thread.
class AccountMatrixModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role {
        AccountRole = Qt::UserRole + 1,  // QVariantMap, empty for an empty slot
        SessionNameRole,
        SlotIndexRole,
        OccupiedRole,
        ActiveRole,
        AlertRole,
        BlinkRole,
        BorderRole,       // css border text
        BorderWidthRole,  // int px
        BorderColorRole,  // QColor
        StyleSheetRole,
    };

    // What a re-fill showed and whom the page should select next.
    struct FillResult {
        int shown = 0;          // accounts placed in the matrix (at most 200)
        QString target;         // the previous session when still listed, else the first; empty when none
        bool previous_gone = false;
    };

    explicit AccountMatrixModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    const std::vector<AccountOrb> &orbs() const { return _orbs; }
    const AccountOrb &orb(int slot) const { return _orbs.at(static_cast<size_t>(slot)); }
    QModelIndex index_of_slot(int slot) const;
    static int slot_of(const QModelIndex &index);

    // Places the first 200 accounts into slots 0…, empties the rest, drops every active mark and
    // alert. `previous_session` is the one selected before.
    FillResult fill_accounts(const QList<QVariantMap> &accounts, const QString &previous_session);

    // The slot operations of an orb: each sets its field and restyles.
    void set_account(int slot, const QVariantMap &account);  // also clears the alert
    void set_active(int slot, bool active);
    void set_alert(int slot, bool alert);
    void set_blink_state(int slot, bool blink_on);
    // Recomputes what `slot` shows; announces it only when it changed.
    void update_style(int slot);

    // The orb of `session_name` becomes the only active one (none for an unknown name).
    void set_active_session(const QString &session_name);
    // Merges `state` into the account map of the orb showing `session_name`; false when none does.
    bool merge_account_state(const QString &session_name, const QVariantMap &state);
    void set_session_alert(const QString &session_name, bool alert);

    // The blink tick: with no orb in alert the phase turns off and nothing repaints; otherwise the
    // phase flips and every alert orb takes it. Returns the new phase.
    bool toggle_blink();
    bool blinking_on() const { return _blinking_on; }

    int orb_for_session(const QString &session_name) const { return _orb_by_session.value(session_name, -1); }
    int occupied_count() const;
    QStringList all_orb_session_names() const;  // occupied orbs in slot order, each once
    QString session_at(int slot) const;

private:
    void _recompute(AccountOrb &orb) { orb.look = orb_look(orb.slot_index, orb.account, orb.active, orb.alert, orb.blink_on); }

    std::vector<AccountOrb> _orbs;
    QHash<QString, int> _orb_by_session;
    bool _blinking_on = false;
};
