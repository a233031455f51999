#pragma once

#include <QtGlobal>

#if defined(Q_OS_WIN)
#include "core/platform/credential_protector.h"

// DPAPI bound to the current Windows user: only the same user on the same machine opens the value.
// Any thread.
class DpapiProtector : public CredentialProtector {
public:
    QString prefix() const override { return DPAPI_CREDENTIAL_PREFIX; }
    QByteArray seal(const QByteArray &plain) override;
    std::optional<QByteArray> open(const QByteArray &sealed) override;
};
#endif
