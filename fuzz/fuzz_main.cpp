// A libFuzzer entry point for one target of checks.h, picked at build time by PIKORA_FUZZ_TARGET.
#include "checks.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

using namespace pikora;

namespace {
fuzzcheck::Target target;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Metafiles are drawn through QtSvg and fonts, which need a GUI application.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    const auto t = fuzzcheck::targetByName(QStringLiteral(PIKORA_FUZZ_TARGET));
    if (!t) {
        std::fprintf(stderr, "unknown fuzz target %s\n", PIKORA_FUZZ_TARGET);
        std::abort();
    }
    target = *t;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString broken = fuzzcheck::run(target, data, qint64(size));
    if (!broken.isEmpty()) {
        std::fprintf(stderr, "invariant broken: %s\n", broken.toLocal8Bit().constData());
        std::abort();
    }
    return 0;
}
