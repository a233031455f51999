#pragma once

// The asynchronous toolkit of the event loops, in one include.
#include "core/async/async_guard.h"
#include "core/async/async_mutex.h"
#include "core/async/async_semaphore.h"
#include "core/async/cancel_token.h"
#include "core/async/loop_affinity.h"
#include "core/async/op_context.h"
#include "core/async/pending_result.h"
#include "core/async/priority_async_lock.h"
#include "core/async/run_blocking.h"
#include "core/async/spawn.h"
#include "core/async/timing.h"
