#ifndef OTHERUSER_H
#define OTHERUSER_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

// Another local user on the test machine: Python scripts run as "nobody" (runuser), which needs
// root. Tests of attacks from other users skip without it.
namespace OtherUser {
constexpr unsigned uid = 65534;

// Why the tests cannot play another user here, or an empty string when they can.
QString unavailableReason();

// Runs the script to its end; returns its exit code (-1 when it did not run or end in time), with
// its standard output in *output.
int run(const QString& script, const QStringList& args = QStringList(), QByteArray* output = nullptr,
        int timeoutMs = 20000);

// Starts the script and leaves it running; the caller owns the process and stops it.
QProcess* start(const QString& script, const QStringList& args = QStringList());

// Listens on a local socket at path until the process's standard input is closed (stopListening),
// making the directory dir first if one is given; both are open to everybody. Prints "listening"
// once it listens, then "heard <hex>" with the first bytes of every connection.
QProcess* listenOnSocket(const QString& path, const QString& dir = QString());
// Ends such a listener; returns what it heard (connections that sent nothing are left out).
QStringList stopListening(QProcess& listener);

// Makes the directories from path up to the root passable for the other user, so that it can
// reach path: temporary directories are private to their owner.
bool openWayTo(const QString& path);
// Makes dir a directory that every user may add names to, like /tmp (mode 1777), and reachable.
bool shareDirectory(const QString& dir);
// The other user makes a symbolic link at link that points at target.
bool plantLink(const QString& target, const QString& link);
}

#endif
