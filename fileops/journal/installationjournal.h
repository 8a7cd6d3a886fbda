#ifndef INSTALLATIONJOURNAL_H
#define INSTALLATIONJOURNAL_H

#include "fileops/journal/replacejournal.h"

#include <QString>

class QObject;

// The replace journal in the installation between runs, the part of its life that the engine
// leads: the next start recovers from it before anything else, the start's removal of set-aside
// copies asks it first, and a run that has finished discards it. The replace step begins and
// commits it (ReplaceJournal).
namespace InstallationJournal {
// Puts the installation back as the journal there says, if there is one (also a dangling link,
// which the recovery removes). found is false when there was none. Reports to messageTarget's
// message(QString).
ReplaceJournal::Recovery recover(const QString& installRoot, QObject* messageTarget);
// Whether a journal waits whose step did not complete: until it is recovered, a set-aside copy
// may be the only copy of an installed file.
bool awaitsUndo();
// Deletes a journal marked complete, flushed; anything else still has something for the next
// start to undo and stays. What went wrong, for the log, or empty.
QString discardFinished();
}

#endif
