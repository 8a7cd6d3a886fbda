/*
 * Every script goes through launch(), which runs runuser as root to start /usr/bin/python3 -c as
 * nobody. run() waits for the end and returns the exit code, while start() leaves the process to
 * the caller. The socket listener is one such script, driven through its standard input and read
 * back from its standard output. openWayTo() and shareDirectory() change modes from the test's own
 * side.
 */
#include "support/otheruser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Debian's own interpreter: one installed for root alone may lie where the other user cannot go.
const QString python = QStringLiteral("/usr/bin/python3");

// For script S and args [a, b]: runuser -u nobody -- /usr/bin/python3 -c S a b, so the script sees
// a and b as sys.argv[1] and sys.argv[2].
QStringList arguments(const QString& script, const QStringList& args)
{
    return QStringList { QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), python,
                         QStringLiteral("-c"), script }
           + args;
}

QProcess* launch(const QString& script, const QStringList& args)
{
    auto* process = new QProcess;
    process->setWorkingDirectory(QStringLiteral("/"));
    process->start(QStringLiteral("runuser"), arguments(script, args));
    return process;
}
}

namespace OtherUser {

QString unavailableReason()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to act as another user");
    if (QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
        return QStringLiteral("runuser is missing");
    if (!QFileInfo(python).isExecutable())
        return QStringLiteral("%1 is missing").arg(python);
    return QString();
}

int run(const QString& script, const QStringList& args, QByteArray* output, int timeoutMs)
{
    QProcess* process = launch(script, args);
    // ended is false when the process did not start within 5 s or did not end within timeoutMs; in
    // that case it is killed.
    const bool ended = process->waitForStarted(5000) && process->waitForFinished(timeoutMs);
    if (!ended) {
        process->kill();
        process->waitForFinished(5000);
    }
    if (output)
        *output = process->readAllStandardOutput();
    if (!ended || process->exitStatus() != QProcess::NormalExit) {
        qWarning("as nobody: %s", process->readAllStandardError().constData());
        delete process;
        return -1;
    }
    const int code = process->exitCode();
    if (code != 0)
        qWarning("as nobody: %s", process->readAllStandardError().constData());
    delete process;
    return code;
}

QProcess* start(const QString& script, const QStringList& args)
{
    QProcess* process = launch(script, args);
    process->waitForStarted(5000);
    return process;
}

bool openWayTo(const QString& path)
{
    // For /tmp/x/y the loop visits /tmp/x/y, /tmp/x and /tmp, and stops before /.
    for (QString dir = QFileInfo(path).absoluteFilePath(); dir != QLatin1String("/"); dir = QFileInfo(dir).path()) {
        struct stat st;
        const QByteArray name = QFile::encodeName(dir);
        if (::lstat(name.constData(), &st) != 0)
            return false;
        // lstat() does not report symbolic links as directories, so they are left as they are. A
        // directory gains only others' execute bit and keeps its other mode bits, including the
        // special ones.
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0 && ::chmod(name.constData(), (st.st_mode & 07777) | S_IXOTH) != 0)
            return false;
    }
    return true;
}

bool shareDirectory(const QString& dir)
{
    return openWayTo(dir) && ::chmod(QFile::encodeName(dir).constData(), 01777) == 0;
}

bool plantLink(const QString& target, const QString& link)
{
    return run(QStringLiteral("import os, sys\nos.symlink(sys.argv[1], sys.argv[2])\n"), { target, link }) == 0;
}

QProcess* listenOnSocket(const QString& path, const QString& dir)
{
    // The select() loop ends after 60 s of silence or when standard input becomes readable, which
    // the closing of the write channel brings about.
    static const QString script = QStringLiteral(
        "import os, select, socket, sys\n"
        "if len(sys.argv) > 2:\n"
        "    os.mkdir(sys.argv[2])\n"
        "    os.chmod(sys.argv[2], 0o777)\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.bind(sys.argv[1])\n"
        "os.chmod(sys.argv[1], 0o777)\n"
        "s.listen(5)\n"
        "print('listening', flush=True)\n"
        "while True:\n"
        "    ready, _, _ = select.select([s, sys.stdin], [], [], 60)\n"
        "    if not ready or sys.stdin in ready:\n"
        "        break\n"
        "    c, _ = s.accept()\n"
        "    c.settimeout(2)\n"
        "    try:\n"
        "        data = c.recv(64)\n"
        "    except OSError:\n"
        "        data = b''\n"
        "    print('heard', data.hex(), flush=True)\n"
        "    c.close()\n");
    QStringList args { path };
    if (!dir.isEmpty())
        args << dir;
    return start(script, args);
}

QStringList stopListening(QProcess& listener)
{
    listener.closeWriteChannel();
    if (!listener.waitForFinished(10000))
        listener.kill();
    QStringList heard;
    const QList<QByteArray> lines = listener.readAllStandardOutput().split('\n');
    for (const QByteArray& line : lines) {
        // A connection that sent nothing prints "heard " with an empty hex, exactly 6 bytes, and
        // is skipped.
        if (line.startsWith("heard ") && line.size() > 6)
            heard << QString::fromLatin1(QByteArray::fromHex(line.mid(6)));
    }
    return heard;
}

}
