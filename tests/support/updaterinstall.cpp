/*
 * Builds an updater installation and runs it on a test X display. setUp copies the updater binary
 * into the root, makes it runnable by everyone and writes update.ini with the host 127.0.0.1.
 * start() composes the environment and, as root, gives the tree to TestUser and drops to that user
 * before launching. mainWindows and waitForMainWindow find the updater's window through xdotool,
 * and stop ends it. The setters take effect on the next start(). The destructor removes the
 * single-instance socket file.
 */
#include "support/updaterinstall.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include "app/singleinstancechecker.h"
#include "support/stopprocess.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/xvfbdisplay.h"

// The temporary directory is owned here and removed with this object. If it cannot be made, root
// stays empty and isValid() stays false.
UpdaterInstall::UpdaterInstall()
    : ownDir(new QTemporaryDir)
{
    if (ownDir->isValid()) {
        root = ownDir->path();
        setUp();
    }
}

UpdaterInstall::UpdaterInstall(const QString& directory)
    : root(directory)
{
    // setUp runs only when the directory exists or could be made; otherwise valid stays false.
    if (QDir().mkpath(directory))
        setUp();
}

void UpdaterInstall::setUp()
{
    // QFile::copy does not overwrite, so a directory that already holds an "update" file also ends
    // setUp here, leaving valid false.
    if (!QFile::copy(TestPaths::updateBinary(), filePath(QStringLiteral("update"))))
        return;
    // As installed: everybody may run it, also from an installation that stays root's.
    QFile::setPermissions(filePath(QStringLiteral("update")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                              | QFileDevice::ExeOther);
    QSettings ini(filePath(QStringLiteral("update.ini")), QSettings::IniFormat);
    ini.setValue(QStringLiteral("update/host"), QStringLiteral("127.0.0.1"));
    ini.sync();
    // sync() writes update.ini, and status() then reports whether writing failed.
    valid = ini.status() == QSettings::NoError;
    // An unprivileged test runs the updater as its own user, so TestUser matters only under root.
    if (::geteuid() == 0 && !TestUser::isAvailable()) {
        // As root the updater would meet none of a user's limits, and the test would prove little.
        qWarning("%s", qPrintable(TestUser::unavailableReason()));
        valid = false;
    }
}

bool UpdaterInstall::startsAsTestUser() const
{
    // For example, OrdinaryUser in an unprivileged test gives false: the updater then runs as the
    // test's user, with the test's environment.
    return runAs == Account::OrdinaryUser && ::geteuid() == 0;
}

QString UpdaterInstall::userStateHome() const
{
    // Matches the XDG_STATE_HOME that TestUser::environment creates below userDir in start().
    return startsAsTestUser() ? userDir.path() + QStringLiteral("/state") : QString();
}

bool UpdaterInstall::handOver() const
{
    // Returns true without changing anything when the updater runs as the test's own user.
    // Otherwise the whole tree changes owner, and then the directories above it are opened.
    return !startsAsTestUser() || (TestUser::handOver(root) && TestUser::openWayTo(root));
}

QString UpdaterInstall::guardName() const
{
    // The name follows from the home directory, which the guard reads from HOME.
    if (!startsAsTestUser())
        return SingleInstanceChecker::serverNameFor(filePath(QStringLiteral("update")));
    // HOME is swapped only around the call. It is restored afterwards, or unset again if it was
    // unset, so the process-wide environment ends as it began.
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    const QByteArray ownHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(TestUser::home()));
    const QString name = SingleInstanceChecker::serverNameFor(filePath(QStringLiteral("update")));
    if (hadHome)
        qputenv("HOME", ownHome);
    else
        qunsetenv("HOME");
    return name;
}

UpdaterInstall::~UpdaterInstall()
{
    // An empty path means there is no socket file to remove.
    const QString socket = SingleInstanceChecker::socketPathFor(filePath(QStringLiteral("update")));
    if (!socket.isEmpty())
        QLocalServer::removeServer(socket);
}

QProcess* UpdaterInstall::start(const XvfbDisplay& display, const QStringList& args, const QString& locale,
                                const QStringList& extraEnvironment) const
{
    auto* process = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DISPLAY selects the test's display. Removing QT_QPA_PLATFORM and LANGUAGE leaves the
    // platform to the updater and the language to LANG and LC_ALL.
    env.insert(QStringLiteral("DISPLAY"), display.display());
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("LANGUAGE"));
    env.insert(QStringLiteral("LANG"), locale);
    env.insert(QStringLiteral("LC_ALL"), locale);
    // Applied before extraEnvironment, so that the test's entries override what the user session
    // sets.
    if (startsAsTestUser())
        env = TestUser::environment(env, userDir.path());
    // The test's own settings win; a name alone removes the variable.
    for (const QString& entry : extraEnvironment) {
        // "A=1" sets A to "1", "A=" sets A empty, and "A" alone removes A.
        const int eq = entry.indexOf(QLatin1Char('='));
        if (eq < 0)
            env.remove(entry);
        else
            env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    if (startsAsTestUser()) {
        // With keepOwners, the tree keeps its owners and only the path to it is opened. A failure
        // only warns, and the updater still starts.
        if (!(keepOwners ? TestUser::openWayTo(root) : handOver()))
            qWarning("cannot give %s to %s", qPrintable(root), qPrintable(TestUser::name()));
        // A shared one like /tmp stays as it is, of course.
        const QString tmp = env.value(QStringLiteral("TMPDIR"));
        struct stat st;
        // Only a TMPDIR the test passed itself, which exists and is neither sticky nor
        // world-writable, is given to TestUser. A directory like /tmp, with mode 1777, is left
        // alone.
        if (!tmp.isEmpty() && extraEnvironment.contains(QStringLiteral("TMPDIR=") + tmp)
            && ::stat(QFile::encodeName(tmp).constData(), &st) == 0 && (st.st_mode & (S_ISVTX | S_IWOTH)) == 0
            && !(TestUser::handOver(tmp) && TestUser::openWayTo(tmp)))
            qWarning("cannot give %s to %s", qPrintable(tmp), qPrintable(TestUser::name()));
        // childSetup runs in the child before the user change, still as root.
        TestUser::startAs(*process, childSetup);
    } else if (childSetup) {
        process->setChildProcessModifier(childSetup);
    }
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(root);
    process->start(filePath(QStringLiteral("update")), args);
    // Uses Qt's default timeout. A program that failed to start is returned all the same, and the
    // caller sees its state.
    process->waitForStarted();
    return process;
}

QStringList UpdaterInstall::mainWindows(const XvfbDisplay& display, const QProcess& process)
{
    // xdotool's --name takes a regular expression, anchored here to the exact title. Each matching
    // visible window of this process id is printed on its own line.
    const QString out = display.run(QStringLiteral("xdotool"),
                                    { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                      QStringLiteral("--pid"), QString::number(process.processId()),
                                      QStringLiteral("--name"), QStringLiteral("^Corvela 3 Client Update$") });
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString UpdaterInstall::waitForMainWindow(const XvfbDisplay& display, QProcess& process, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const QStringList windows = mainWindows(display, process);
        if (!windows.isEmpty())
            return windows.first();
        // Each round also waits up to 100 ms for the process to end. An updater that exits without
        // a window ends the loop before the timeout.
        if (process.waitForFinished(100))
            break; // it ended without a window
    }
    return QString();
}

void UpdaterInstall::stop(QScopedPointer<QProcess>& updater)
{
    if (!updater)
        return;
    // Clearing the scoped pointer deletes the QProcess, leaving the caller's pointer empty.
    stopProcess(*updater);
    updater.reset();
}
