#pragma once

#include "accounts/proxy_probe.h"
#include "storage/records.h"

#include <chrono>

// The test of an MTProto proxy: a key exchange with Telegram through it (what the process's clients
// trust: Telegram's keys, or the wire sandbox's server), timed from the connection to the new key.
// The connection waits at the process's connection gate like every other. Blocking: it turns an
// event loop of its own on the calling thread (a worker's). Never throws.
ProxyTestResult test_mtproxy_connection(const ProxyRow &row, std::chrono::milliseconds timeout, int retries);
