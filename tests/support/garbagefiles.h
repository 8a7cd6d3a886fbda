#ifndef GARBAGEFILES_H
#define GARBAGEFILES_H

#include <QByteArray>
#include <QList>
#include <QString>

// Settings files full of garbage for robustness tests: random bytes, zero bytes, an endless
// line, text in another encoding, and INI punctuation in random order. None of them names a
// group or key that the updater reads, so a reader must come back with its defaults.
namespace GarbageFiles {
struct Sample
{
    const char* name;
    QByteArray content;
};
QList<Sample> samples();
QByteArray randomBytes(int size, quint32 seed);
}

#endif
