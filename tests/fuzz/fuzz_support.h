// What every libFuzzer target of tests/fuzz shares: its seed files and its findings.
//
// A target includes this header once and defines write_fuzz_seeds(dir); the runner names the seed
// folder in TESSALINE_FUZZ_SEEDS, so the fuzzer starts from shapes real inputs have.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdlib>

// Writes the target's seed inputs into dir (which exists).
void write_fuzz_seeds(const QString &dir);

inline void write_fuzz_seed(const QString &dir, const QString &name, const QByteArray &bytes) {
    QFile file(dir + QLatin1Char('/') + name);
    if (file.open(QIODevice::WriteOnly))
        file.write(bytes);
}

// For targets whose first input byte picks how the rest is read.
inline void write_fuzz_seed(const QString &dir, const QString &name, char mode, const QByteArray &bytes) {
    write_fuzz_seed(dir, name, QByteArray(1, mode) + bytes);
}

// A broken expectation is a finding: abort, so libFuzzer keeps the input.
inline void fuzz_check(bool condition) {
    if (!condition)
        std::abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const QByteArray seeds = qgetenv("TESSALINE_FUZZ_SEEDS");
    if (!seeds.isEmpty()) {
        const QString dir = QString::fromLocal8Bit(seeds);
        QDir().mkpath(dir);
        write_fuzz_seeds(dir);
    }
    return 0;
}
