#ifndef FUZZENTRIES_H
#define FUZZENTRIES_H

#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>

// Entry points that feed one untrusted input to the code that parses it in the updater. The
// libFuzzer targets in fuzz/ call them, and the test suite replays the stored corpus through them
// with the ordinary compiler. Each returns false when a property that must hold for every input
// is broken; crashes, leaks and undefined behaviour are left to the sanitizers.
namespace FuzzEntries {

using Entry = bool (*)(const std::uint8_t* data, std::size_t size);

// The product ini, read into the update plan as a run would read it.
bool productIni(const std::uint8_t* data, std::size_t size);
// One answer datagram of the latest-version query and the version number taken from it.
bool versionReply(const std::uint8_t* data, std::size_t size);
// One answer datagram of the banner lookup.
bool bannerAnswer(const std::uint8_t* data, std::size_t size);
// A downloaded file unpacked from gzip.
bool gzipUnpack(const std::uint8_t* data, std::size_t size);
// A key file and a signature with the text it signs, checked as the product ini is.
bool keyVerify(const std::uint8_t* data, std::size_t size);

struct Target {
    QString name; // also the folder of its corpus: fuzz/corpus/<name>
    Entry entry;
};
QList<Target> targets();

}

#endif
