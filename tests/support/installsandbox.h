#ifndef INSTALLSANDBOX_H
#define INSTALLSANDBOX_H

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A throw-away world for one engine test: an installation directory that the updater takes as its
// own (the application root) and a system temporary directory (TMPDIR) for its session, both in a
// fresh temporary directory. Everything is put back and removed when the sandbox goes.
class InstallSandbox
{
public:
    InstallSandbox();
    ~InstallSandbox();
    InstallSandbox(const InstallSandbox&) = delete;
    InstallSandbox& operator=(const InstallSandbox&) = delete;

    bool isValid() const { return valid; }
    QString path() const { return base.path(); }
    // A path below the sandbox's own directory, next to "install" and "tmp".
    QString filePath(const QString& relative) const { return base.filePath(relative); }
    QString installDir() const { return filePath(QStringLiteral("install")); }
    QString tempDir() const { return filePath(QStringLiteral("tmp")); }

private:
    QTemporaryDir base;
    QByteArray savedTmpDir;
    bool hadTmpDir;
    bool valid;
};

#endif
