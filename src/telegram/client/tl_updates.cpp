/*
 * Flattens an Updates container into its raw update list, without ordering or rebuilding anything
 * as UpdateBox does.
 */
#include "telegram/client/tl_updates.h"

namespace tg {

TlVector update_list_of(const TlObject &updates) {
    if (updates.is("updates") || updates.is("updatesCombined"))
        return updates.get_vector("updates");
    if (updates.is("updateShort"))
        return TlVector{updates.get_object("update")};
    return {};
}

}  // namespace tg
