#ifndef INSTALLEDMODE_H
#define INSTALLEDMODE_H

#include <QString>
#include <QStringList>

// The permission bits an installed file gets. A new file (nothing installed under its name) is
// executable when its name says it is a program or library of the client; a file that replaces a
// regular file keeps that file's executable bits as well, so that a program the release does not
// name (a helper binary, a script) stays a program. Always less the umask, never writable by group
// or others, never set-id.
class InstalledMode
{
public:
    // Decided now from what is installed at installedPath: its mode counts only when it is a
    // regular file (a link is never followed); anything else counts as nothing installed.
    static unsigned forInstalledPath(const QString& installedPath);
    // The mode of a new file at path (nothing installed there): 0755 for programs and libraries,
    // else 0644, less the umask. A staging name counts as the name it is going to take.
    static unsigned forNewFile(const QString& path, const QString& stagingPrefix);
    // fileName: the installed name (a path; its last part counts). replacedMode: the mode of the
    // regular file it replaces, or -1 when there is none.
    static unsigned decide(const QString& fileName, int replacedMode, unsigned umask);
    // The mode of the regular file at path (a link is not followed), or -1.
    static int regularFileMode(const QString& path);
    // Whether a new file of that name is installed executable.
    static bool executableByName(const QString& fileName);

    static const QStringList& executableFiles();
    static const QStringList& executableSuffixes();

    // The process's file mode creation mask, read without changing it.
    static unsigned currentUmask();
};

#endif
