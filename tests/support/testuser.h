#ifndef TESTUSER_H
#define TESTUSER_H

#include <QProcessEnvironment>
#include <QString>

#include <functional>

#include <sys/types.h>

class QProcess;

// The ordinary local user "corvela-user" (scripts/setup.sh makes it) that end-to-end tests start
// the real updater as: root would hide every permission and priority fault a user meets. Unlike
// OtherUser ("nobody", a hostile neighbour), this one owns the installation it updates. Playing it
// needs root.
namespace TestUser {
QString name();

// Why the tests cannot start programs as the user here, or an empty string when they can.
QString unavailableReason();
bool isAvailable();

uid_t uid();
gid_t gid();
QString home();

// Gives path, and everything below it when it is a directory, to the user (symbolic links
// themselves, never what they point at).
bool handOver(const QString& path);
// Makes the directories from path up to the root passable for the user, so that it can reach
// path: temporary directories are private to their owner.
bool openWayTo(const QString& path);

// Makes process start its program as the user: the program itself, so that the process's id is
// the program's and a signal to it reaches the program. A given first step runs in the child
// before it changes user, still as root (between fork and exec: plain system calls only).
void startAs(QProcess& process, const std::function<void()>& firstStep = {});
// base as the user's session would have it: HOME, USER, LOGNAME, and the XDG directories under
// privateDir (made and given to the user), so that tests do not share what a program keeps there.
QProcessEnvironment environment(const QProcessEnvironment& base, const QString& privateDir);
}

#endif
