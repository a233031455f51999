#pragma once

#include <QString>

// The product's fixed names, without the version: kept apart so code that only checks which product
// a manifest belongs to builds without the version settings. Any thread.

inline const QString PRODUCT_NAME = QStringLiteral("Qelvora · Tessaline");
inline const QString PRODUCT_ID = QStringLiteral("telegram-tessaline-enterprise-v1");
