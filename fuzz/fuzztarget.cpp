// A libFuzzer target around one entry function, chosen at build time by CORVELA_FUZZ_ENTRY.

#include <QCoreApplication>

#include <cstdlib>

#include "fuzz/entries/fuzzentries.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Some of the code under test starts threads and posts events; give it an application object.
    static QCoreApplication app(*argc, *argv);
    // Qt's warnings about odd keys and file names are expected here, thousands a second.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A broken property is a finding like a crash: abort, so that libFuzzer saves the input.
    if (!FuzzEntries::CORVELA_FUZZ_ENTRY(data, size))
        std::abort();
    return 0;
}
