#pragma once

#include "telegram/tl/tl_object.h"

// Reading the updates an answer carries. Any thread.
namespace tg {

// The update list of an Updates answer: the list of updates / updatesCombined, the single update of
// updateShort; empty for any other form (the short message forms carry no Update objects).
TlVector update_list_of(const TlObject &updates);

}  // namespace tg
