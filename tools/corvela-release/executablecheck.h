#ifndef EXECUTABLECHECK_H
#define EXECUTABLECHECK_H

#include <QString>

// Whether a file of a client build is meant to run: it has an executable bit, or it starts with
// "#!" (a script), or it is an ELF program (an executable, or a position-independent one that
// names a program interpreter). A shared library without an executable bit is not: it loads
// without one. Links count as the file they lead to, as everywhere in the source tree.
class ExecutableCheck
{
public:
    // How the file at path shows that it is executable, or a null string when it does not (or
    // cannot be read: reading it is the build's business, which reports that).
    static QString reason(const QString& path);
    // The same for a file's first bytes alone (at least what the ELF program headers need).
    static QString reasonFromContent(const QByteArray& head);

    // How much of a file reasonFromContent() looks at.
    static constexpr int headSize = 4096;
};

#endif
