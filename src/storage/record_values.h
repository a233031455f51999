#pragma once

// The lenient readers moved to core so that records of every layer read maps the same way.
#include "core/record_values.h"
