#pragma once

#include "core/app_error.h"

#include <exception>

// Whether a captured failure is a cancellation, which the account operations let pass unreported.
inline bool is_cancelled_failure(const std::exception_ptr &error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
        return false;
    }
}
