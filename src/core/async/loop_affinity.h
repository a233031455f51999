#pragma once

#include <QThread>

// Records the thread an event-loop object was made on; check() asserts (debug builds) that it is
// used from there. Our async primitives are single-thread objects, not thread locks.
class LoopAffinity {
public:
    LoopAffinity() : _thread(QThread::currentThread()) {}
    void check() const {
        Q_ASSERT_X(QThread::currentThread() == _thread, "LoopAffinity", "used off its loop thread");
    }
    QThread *thread() const { return _thread; }

private:
    QThread *_thread;
};
