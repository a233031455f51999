/*
 * Holds a fixed grid of orbs, each with an account map, state flags and a look derived from them,
 * and serves it to views as a table. fill_accounts resets the grid and rebuilds the index from
 * session name to slot; later calls change single orbs. A change is written first, then the look
 * is recomputed, then dataChanged is emitted, so views never read an outdated look. Flag changes
 * are announced only if the look differs, account changes regardless.
 */
#include "ui/workbench/account_matrix_model.h"

#include "ui/workbench/workbench_timing.h"

using workbench_timing::MATRIX_COLUMNS;
using workbench_timing::MATRIX_ROWS;
using workbench_timing::MATRIX_SIZE;

namespace {
QString session_of(const QVariantMap &account) {
    // Names are trimmed here before they enter the index, so session names passed in by callers
    // must be trimmed as well to match.
    return account.value(QStringLiteral("session_name")).toString().trimmed();
}
}  // namespace

AccountMatrixModel::AccountMatrixModel(QObject *parent) : QAbstractTableModel(parent) {
    // Empty slots exist from the start, so filling changes only cell data and needs no row or
    // column signals.
    _orbs.resize(MATRIX_SIZE);
    for (int slot = 0; slot < MATRIX_SIZE; ++slot) {
        _orbs[slot].slot_index = slot;
        _recompute(_orbs[slot]);
    }
}

// A valid parent is a cell, and the cells of a table have no children.
int AccountMatrixModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : MATRIX_ROWS; }

int AccountMatrixModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : MATRIX_COLUMNS;
}

QModelIndex AccountMatrixModel::index_of_slot(int slot) const {
    if (slot < 0 || slot >= MATRIX_SIZE)
        return {};
    // Slots run along the rows. With 50 columns slot 120 is row 2, column 20, and slot_of turns
    // that back into 2 × 50 + 20 = 120.
    return index(slot / MATRIX_COLUMNS, slot % MATRIX_COLUMNS);
}

int AccountMatrixModel::slot_of(const QModelIndex &index) {
    if (!index.isValid())
        return -1;
    return index.row() * MATRIX_COLUMNS + index.column();
}

QVariant AccountMatrixModel::data(const QModelIndex &index, int role) const {
    // checkIndex also rejects an index from another model or outside the grid, which would
    // otherwise become a wrong position in _orbs.
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const AccountOrb &orb = _orbs[static_cast<size_t>(slot_of(index))];
    switch (role) {
    case Qt::DisplayRole:
        return orb.look.text;
    case Qt::ToolTipRole:
        return orb.look.tool_tip.isEmpty() ? QVariant() : QVariant(orb.look.tool_tip);
    case Qt::BackgroundRole:
        return QColor(orb.look.background);
    case Qt::ForegroundRole:
        return QColor(orb.look.text_color);
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    case AccountRole:
        return orb.account;
    case SessionNameRole:
        return session_of(orb.account);
    case SlotIndexRole:
        return orb.slot_index;
    case OccupiedRole:
        return orb.look.occupied;
    case ActiveRole:
        return orb.active;
    case AlertRole:
        return orb.alert;
    case BlinkRole:
        return orb.blink_on;
    case BorderRole:
        return orb.look.border;
    case BorderWidthRole:
        return orb.look.border_width;
    case BorderColorRole:
        return orb.look.border_color;
    case StyleSheetRole:
        return orb.look.style_sheet;
    default:
        return {};
    }
}

Qt::ItemFlags AccountMatrixModel::flags(const QModelIndex &index) const {
    if (!index.isValid() || !checkIndex(index, CheckIndexOption::IndexIsValid))
        return Qt::NoItemFlags;
    // Orbs are clicked, never selected: selection would paint over the orb's own colours.
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

AccountMatrixModel::FillResult AccountMatrixModel::fill_accounts(const QList<QVariantMap> &accounts,
                                                                 const QString &previous_session) {
    FillResult result;
    _orb_by_session.clear();
    QString first;
    // Runs over the whole grid rather than the list, so slots beyond a shorter list are emptied
    // and accounts beyond the last slot are left out.
    for (int slot = 0; slot < MATRIX_SIZE; ++slot) {
        AccountOrb &orb = _orbs[static_cast<size_t>(slot)];
        orb.account = slot < accounts.size() ? accounts.at(slot) : QVariantMap();
        orb.active = false;
        orb.alert = false;
        _recompute(orb);
        const QString session = session_of(orb.account);
        if (!orb.account.isEmpty())
            ++result.shown;
        // With duplicate session names the first slot keeps the index entry; the later ones are
        // still displayed and counted in shown.
        if (!session.isEmpty() && !_orb_by_session.contains(session)) {
            _orb_by_session.insert(session, slot);
            if (first.isEmpty())
                first = session;
        }
    }
    const bool previous_listed = !previous_session.isEmpty() && _orb_by_session.contains(previous_session);
    // For sessions a, b and c, a previous b stays the target. A previous x that is not listed
    // gives a, with previous_gone true, as does an empty previous name. If no account has a
    // session name, the target is empty.
    result.target = previous_listed ? previous_session : first;
    result.previous_gone = !previous_listed;
    // One announcement for the whole matrix: a re-fill may change every slot.
    Q_EMIT dataChanged(index(0, 0), index(MATRIX_ROWS - 1, MATRIX_COLUMNS - 1));
    return result;
}

void AccountMatrixModel::update_style(int slot) {
    if (slot < 0 || slot >= MATRIX_SIZE)
        return;
    AccountOrb &orb = _orbs[static_cast<size_t>(slot)];
    // This must be a copy, since _recompute overwrites the look in place and a reference would
    // always compare equal.
    const OrbLook before = orb.look;
    _recompute(orb);
    if (orb.look == before)
        return;
    const QModelIndex cell = index_of_slot(slot);
    Q_EMIT dataChanged(cell, cell);
}

void AccountMatrixModel::set_account(int slot, const QVariantMap &account) {
    if (slot < 0 || slot >= MATRIX_SIZE)
        return;
    AccountOrb &orb = _orbs[static_cast<size_t>(slot)];
    const QString old_session = session_of(orb.account);
    // A duplicate session may be indexed under another slot, so the entry is removed only if it
    // points to this one.
    if (!old_session.isEmpty() && _orb_by_session.value(old_session, -1) == slot)
        _orb_by_session.remove(old_session);
    orb.account = account;
    // An alert belonged to the account that was here before; the active flag stays with the slot.
    orb.alert = false;
    const QString session = session_of(account);
    if (!session.isEmpty() && !_orb_by_session.contains(session))
        _orb_by_session.insert(session, slot);
    // The account map itself is data of the cell even when the look stays the same.
    _recompute(orb);
    const QModelIndex cell = index_of_slot(slot);
    Q_EMIT dataChanged(cell, cell);
}

void AccountMatrixModel::set_active(int slot, bool active) {
    if (slot < 0 || slot >= MATRIX_SIZE || _orbs[static_cast<size_t>(slot)].active == active)
        return;
    _orbs[static_cast<size_t>(slot)].active = active;
    update_style(slot);
}

void AccountMatrixModel::set_alert(int slot, bool alert) {
    if (slot < 0 || slot >= MATRIX_SIZE || _orbs[static_cast<size_t>(slot)].alert == alert)
        return;
    _orbs[static_cast<size_t>(slot)].alert = alert;
    update_style(slot);
}

void AccountMatrixModel::set_blink_state(int slot, bool blink_on) {
    if (slot < 0 || slot >= MATRIX_SIZE || _orbs[static_cast<size_t>(slot)].blink_on == blink_on)
        return;
    _orbs[static_cast<size_t>(slot)].blink_on = blink_on;
    update_style(slot);
}

void AccountMatrixModel::set_active_session(const QString &session_name) {
    // An empty name gives -1, which equals no slot, so the loop below clears the active flag
    // everywhere.
    const int target = session_name.isEmpty() ? -1 : orb_for_session(session_name);
    for (int slot = 0; slot < MATRIX_SIZE; ++slot)
        set_active(slot, slot == target);
}

bool AccountMatrixModel::merge_account_state(const QString &session_name, const QVariantMap &state) {
    const int slot = orb_for_session(session_name);
    if (slot < 0)
        return false;
    AccountOrb &orb = _orbs[static_cast<size_t>(slot)];
    // Keys in state overwrite the stored ones and the others stay. The session index is not
    // updated here, so this relies on state leaving session_name unchanged.
    for (auto it = state.cbegin(); it != state.cend(); ++it)
        orb.account.insert(it.key(), it.value());
    _recompute(orb);
    const QModelIndex cell = index_of_slot(slot);
    Q_EMIT dataChanged(cell, cell);
    return true;
}

void AccountMatrixModel::set_session_alert(const QString &session_name, bool alert) {
    const int slot = orb_for_session(session_name);
    if (slot >= 0) {
        // A new alert joins the blink in the phase the others are in.
        if (alert)
            _orbs[static_cast<size_t>(slot)].blink_on = _blinking_on;
        // The phase is stored before this call, so when the alert flag changes, one recompute
        // takes in both.
        set_alert(slot, alert);
    }
}

bool AccountMatrixModel::toggle_blink() {
    bool any_alert = false;
    for (const AccountOrb &orb : _orbs)
        if (orb.alert && orb.look.occupied) {
            any_alert = true;
            break;
        }
    if (!any_alert) {
        // With nothing left to blink the phase goes back to off, so the first toggle after a new
        // alert turns it on.
        _blinking_on = false;
        return _blinking_on;
    }
    // While an alert remains, successive calls return true, false, true and so on. One phase for
    // the whole matrix makes the alerted orbs blink together.
    _blinking_on = !_blinking_on;
    for (const AccountOrb &orb : _orbs)
        if (orb.alert && orb.look.occupied)
            set_blink_state(orb.slot_index, _blinking_on);
    return _blinking_on;
}

int AccountMatrixModel::occupied_count() const {
    int count = 0;
    for (const AccountOrb &orb : _orbs)
        count += orb.look.occupied ? 1 : 0;
    return count;
}

QStringList AccountMatrixModel::all_orb_session_names() const {
    QStringList names;
    for (const AccountOrb &orb : _orbs) {
        const QString session = session_of(orb.account);
        // Lists a duplicate session once, at its first slot, so the names come out in slot order.
        if (!session.isEmpty() && !names.contains(session))
            names << session;
    }
    return names;
}

QString AccountMatrixModel::session_at(int slot) const {
    if (slot < 0 || slot >= MATRIX_SIZE)
        return {};
    // An empty slot and a slot outside the grid both give an empty name, so callers need only one
    // check.
    return session_of(_orbs[static_cast<size_t>(slot)].account);
}
