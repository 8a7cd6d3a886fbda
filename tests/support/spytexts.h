#ifndef SPYTEXTS_H
#define SPYTEXTS_H

#include <QSignalSpy>
#include <QStringList>

// The first argument of every signal the spy caught, as text, in order: the messages or errors a
// task or the engine reported.
QStringList texts(const QSignalSpy& spy);

#endif
