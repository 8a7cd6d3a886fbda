/*
 * Runs a callback as another user in a forked child and returns the string it produced through a
 * pipe, or a "failed:" string.
 */
#include "support/asuser.h"

#include <QByteArray>

#include <cerrno>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

QString AsUser::call(uid_t uid, gid_t gid, const std::function<QString()>& work)
{
    int channel[2];
    if (::pipe(channel) != 0)
        return QStringLiteral("failed: pipe");
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return QStringLiteral("failed: fork");
    }
    if (child == 0) {
        ::close(channel[0]);
        QByteArray answer;
        // Supplementary groups are dropped and the gid is set before the uid, because once the uid
        // is no longer root the process can no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            answer = "failed: could not become the user";
        else
            answer = work().toUtf8();
        const char* data = answer.constData();
        // Loops so that partial writes still deliver the whole answer.
        for (qsizetype left = answer.size(); left > 0;) {
            const ssize_t written = ::write(channel[1], data, size_t(left));
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray answer;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got > 0) {
            answer.append(buffer, got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(channel[0]);
    int status = 0;
    // Retries when a signal interrupts the wait, so the status is always read from the finished
    // child.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("failed: the child did not end");
    return QString::fromUtf8(answer);
}
