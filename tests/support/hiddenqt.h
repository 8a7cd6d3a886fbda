#ifndef HIDDENQT_H
#define HIDDENQT_H

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

// Hides this machine's Qt 6 from a child process, as on a machine that has none: in a mount
// namespace of the child's own, an empty file covers every Qt 6 library and an empty directory
// Qt's plug-in tree. The test's own process and everything else keep seeing them. Needs root.
class HiddenQt
{
public:
    HiddenQt();

    bool isValid() const { return valid; }
    // The covered libraries and directories.
    QStringList hiddenPaths() const;
    // The step for the child, between fork and exec (QProcess's child process modifier, or
    // UpdaterInstall::setChildSetup): plain system calls only; on failure the child ends with 126
    // and says why on its standard error.
    std::function<void()> childStep() const;

private:
    QTemporaryDir emptyRoot;
    QByteArray emptyFile;
    QByteArray emptyDir;
    QList<QByteArray> libraries;
    QList<QByteArray> directories;
    bool valid = false;
};

#endif
