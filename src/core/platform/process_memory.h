#pragma once

#include <QtGlobal>

// The most physical memory this process has held at once, in bytes (0 when the system does not say).
qint64 peak_resident_bytes();

// The physical memory this process holds now, in bytes (0 when the system does not say).
qint64 resident_bytes();
