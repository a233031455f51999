#pragma once

#include <QtGlobal>

// Tells where the GUI thread is while its loop stalls: a watchdog thread notices when the loop has
// not pulsed for `threshold_ms` and, every `every_ms` while the stall lasts, writes the GUI thread's
// call stack to stderr (raw frames: pipe them through c++filt). Linux only; elsewhere it does
// nothing. Create it on the GUI thread after the application object; one at a time.
class StallSampler {
public:
    StallSampler(int threshold_ms, int every_ms = 50);
    ~StallSampler();
    StallSampler(const StallSampler &) = delete;
    StallSampler &operator=(const StallSampler &) = delete;

private:
    struct Impl;
    Impl *_impl = nullptr;
};
