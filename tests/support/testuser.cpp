#include "support/testuser.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QVector>

#include <cstring>

#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/otheruser.h"

namespace {

struct Account
{
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    QString home;
    QVector<gid_t> groups;
};

const Account& account()
{
    static const Account found = [] {
        Account a;
        const QByteArray name = TestUser::name().toLocal8Bit();
        const passwd* pw = ::getpwnam(name.constData());
        if (!pw)
            return a;
        a.found = true;
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
        a.home = QFile::decodeName(pw->pw_dir);
        // Looked up here, in the parent: reading /etc/group between fork and exec could hang on a
        // lock that another thread held at the fork.
        int count = 16;
        a.groups.resize(count);
        if (::getgrouplist(name.constData(), a.gid, a.groups.data(), &count) < 0) {
            a.groups.resize(count);
            ::getgrouplist(name.constData(), a.gid, a.groups.data(), &count);
        }
        a.groups.resize(count);
        return a;
    }();
    return found;
}

// nftw's callback has no context argument; handOver sets these before the walk.
uid_t walkUid;
gid_t walkGid;

int chownEntry(const char* path, const struct stat*, int, FTW*)
{
    return ::lchown(path, walkUid, walkGid);
}

void fail(const char* message)
{
    // Between fork and exec: only plain system calls.
    (void)!::write(STDERR_FILENO, message, ::strlen(message));
    ::_exit(127);
}

}

namespace TestUser {

QString name()
{
    return QStringLiteral("corvela-user");
}

QString unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to start programs as %1").arg(name());
    if (!account().found)
        return QStringLiteral("the user %1 is missing (scripts/setup.sh makes it)").arg(name());
    return QString();
}

bool isAvailable()
{
    return unavailableReason().isEmpty();
}

uid_t uid()
{
    return account().uid;
}

gid_t gid()
{
    return account().gid;
}

QString home()
{
    return account().home;
}

bool handOver(const QString& path)
{
    if (!account().found)
        return false;
    walkUid = account().uid;
    walkGid = account().gid;
    return ::nftw(QFile::encodeName(path).constData(), chownEntry, 32, FTW_PHYS) == 0;
}

bool openWayTo(const QString& path)
{
    return OtherUser::openWayTo(path);
}

void startAs(QProcess& process, const std::function<void()>& firstStep)
{
    // The program itself changes user before exec, instead of runuser or su in between: those stay
    // the process's parent, so a test's SIGKILL would end them and leave the updater running.
    const Account& a = account();
    const uid_t u = a.uid;
    const gid_t g = a.gid;
    const QVector<gid_t> groups = a.groups;
    process.setChildProcessModifier([u, g, groups, firstStep] {
        if (firstStep)
            firstStep();
        if (::setgroups(size_t(groups.size()), groups.constData()) != 0)
            fail("setgroups failed\n");
        if (::setgid(g) != 0)
            fail("setgid failed\n");
        if (::setuid(u) != 0)
            fail("setuid failed\n");
    });
}

QProcessEnvironment environment(const QProcessEnvironment& base, const QString& privateDir)
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("HOME"), home());
    env.insert(QStringLiteral("USER"), name());
    env.insert(QStringLiteral("LOGNAME"), name());
    const QList<QPair<QString, QString>> dirs { { QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config") },
                                                { QStringLiteral("XDG_STATE_HOME"), QStringLiteral("state") },
                                                { QStringLiteral("XDG_CACHE_HOME"), QStringLiteral("cache") },
                                                { QStringLiteral("XDG_DATA_HOME"), QStringLiteral("data") },
                                                { QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("runtime") } };
    for (const auto& dir : dirs) {
        const QString path = privateDir + QLatin1Char('/') + dir.second;
        QDir().mkpath(path);
        env.insert(dir.first, path);
    }
    // A runtime directory counts only when nobody else may enter it.
    ::chmod(QFile::encodeName(privateDir + QStringLiteral("/runtime")).constData(), 0700);
    handOver(privateDir);
    openWayTo(privateDir);
    return env;
}

}
