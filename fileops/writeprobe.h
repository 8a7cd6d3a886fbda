#ifndef WRITEPROBE_H
#define WRITEPROBE_H

#include <QString>

// Whether this user can really write somewhere, found out by writing: permission bits say
// nothing of a file system mounted read-only, nor of a full quota of names, so a file is made
// there (exclusively, under the staging prefix that no release may use) and removed again.
namespace WriteProbe {
// Null when a file can be created in the directory dir; otherwise the system's reason.
QString directoryProblem(const QString& dir);
// Null when the file at path can be rewritten: opened for writing where it exists (nothing is
// written into it), and the directory that holds it taking new names (files are saved by
// writing a new one and renaming it); otherwise the system's reason.
QString fileProblem(const QString& path);
}

#endif
