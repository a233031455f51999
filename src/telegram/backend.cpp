/*
 * Keeps one process-wide factory for Telegram backends: an installed factory wins, otherwise the
 * MTProto transport with default settings is used. One mutex covers both reading and replacing it.
 */
#include "telegram/backend.h"

#include "telegram/mtproto/mtproto_backend.h"

#include <mutex>

namespace tg {
namespace {

std::mutex factory_mutex;
BackendFactory &factory_slot() {
    static BackendFactory factory;
    return factory;
}

}  // namespace

BackendFactory default_backend_factory() {
    std::lock_guard lock(factory_mutex);
    // An empty std::function tests false, so installing an empty factory brings the MTProto
    // default back.
    if (factory_slot())
        return factory_slot();
    // Telegram itself over MTProto, trusting only Telegram's published keys.
    return mtproto::mtproto_backend_factory(mtproto::MtprotoSettings());
}

void set_default_backend_factory(BackendFactory factory) {
    std::lock_guard lock(factory_mutex);
    factory_slot() = std::move(factory);
}

}  // namespace tg
