#ifndef UPDATERINSTALL_H
#define UPDATERINSTALL_H

#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class XvfbDisplay;

// An installation directory holding a copy of the real updater binary, started on a private X
// display as the client would start it. update.ini points the update host at 127.0.0.1.
class UpdaterInstall
{
public:
    UpdaterInstall();
    // The installation in a given directory (made if missing), which outlives this object.
    explicit UpdaterInstall(const QString& directory);
    ~UpdaterInstall(); // removes the guard's socket file that a terminated updater leaves behind

    bool isValid() const { return valid; }
    QString path() const { return root; }
    QString filePath(const QString& name) const { return root + QLatin1Char('/') + name; }

    // Starts the updater; the caller owns the process. locale is put into LANG and LC_ALL.
    QProcess* start(const XvfbDisplay& display, const QStringList& args, const QString& locale = QStringLiteral("C"),
                    const QStringList& extraEnvironment = QStringList()) const;

    // The id of the updater's main window once it is mapped, or an empty string after timeoutMs.
    static QString waitForMainWindow(const XvfbDisplay& display, QProcess& process, int timeoutMs = 20000);
    static QStringList mainWindows(const XvfbDisplay& display, const QProcess& process);

private:
    void setUp();

    QScopedPointer<QTemporaryDir> ownDir; // unless a directory was given
    QString root;
    bool valid = false;
};

#endif
