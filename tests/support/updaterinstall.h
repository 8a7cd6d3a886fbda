#ifndef UPDATERINSTALL_H
#define UPDATERINSTALL_H

#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class XvfbDisplay;

// An installation directory holding a copy of the real updater binary, started on a private X
// display as the client would start it. update.ini points the update host at 127.0.0.1.
// A test that runs as root starts the updater as the ordinary user TestUser, to whom the
// installation belongs, as it belongs to a user who installed the client in his home.
class UpdaterInstall
{
public:
    enum class Account {
        OrdinaryUser, // TestUser when the test runs as root, else the test's own user
        Root,         // only where a test is about root itself, not about what users meet
    };

    UpdaterInstall();
    // The installation in a given directory (made if missing), which outlives this object.
    explicit UpdaterInstall(const QString& directory);
    ~UpdaterInstall(); // removes the guard's socket file that a terminated updater leaves behind

    bool isValid() const { return valid; }
    QString path() const { return root; }
    QString filePath(const QString& name) const { return root + QLatin1Char('/') + name; }

    void setAccount(Account account) { runAs = account; }
    // By default start() gives the installation to the user it runs the updater as, first; kept,
    // the owners stay as they are (an installation the user may not write to).
    void setKeepOwnership(bool keep) { keepOwners = keep; }
    // A step that start() runs in the updater's process between fork and exec, before it changes
    // user (for example entering a mount namespace of its own); plain system calls only.
    void setChildSetup(const std::function<void()>& step) { childSetup = step; }
    // Whether start() runs the updater as TestUser.
    bool startsAsTestUser() const;
    // The XDG_STATE_HOME that start() gives the updater as TestUser (its run logs lie below it);
    // empty when it runs with the test's own environment.
    QString userStateHome() const;
    // Gives the installation (again) to the user start() runs the updater as: for what a test
    // puts into it while the updater runs.
    bool handOver() const;

    // The name the updater's single-instance guard takes, as the user start() runs it as computes it.
    QString guardName() const;

    // Starts the updater; the caller owns the process. locale is put into LANG and LC_ALL.
    // extraEnvironment holds NAME=VALUE entries, or a NAME alone to remove it; they win over the
    // user's session environment. As TestUser, a TMPDIR given there is given to the user too: a
    // user's temporary directory is his own (or /tmp).
    QProcess* start(const XvfbDisplay& display, const QStringList& args, const QString& locale = QStringLiteral("C"),
                    const QStringList& extraEnvironment = QStringList()) const;

    // The id of the updater's main window once it is mapped, or an empty string after timeoutMs.
    static QString waitForMainWindow(const XvfbDisplay& display, QProcess& process, int timeoutMs = 20000);
    static QStringList mainWindows(const XvfbDisplay& display, const QProcess& process);
    // Ends a test's updater, if it still runs: asked to end first, killed if it does not; the
    // pointer is empty afterwards.
    static void stop(QScopedPointer<QProcess>& updater);

private:
    void setUp();

    QScopedPointer<QTemporaryDir> ownDir; // unless a directory was given
    QTemporaryDir userDir; // TestUser's XDG directories for this installation's updater
    QString root;
    std::function<void()> childSetup;
    Account runAs = Account::OrdinaryUser;
    bool keepOwners = false;
    bool valid = false;
};

#endif
