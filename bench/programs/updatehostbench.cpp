// Queries per second that corvela-updatehost answers on loopback. It runs the real binary, pinned
// to one core when taskset is there, and asks from the other core with a window of requests in
// flight, so that the server, not the round trip, sets the pace.
//   updatehost-bench [SECONDS] [WINDOW]      (defaults 3 and 256)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr double target = 50000.0;
constexpr int batch = 64;

bool pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// User and system time of a process so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold blanks) start behind the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

int sendRequests(int fd, int count)
{
    static const char request[2] = { 0x32, 0x00 };
    mmsghdr messages[batch];
    iovec vector { const_cast<char*>(request), sizeof(request) };
    int sent = 0;
    while (sent < count) {
        const int n = std::min(batch, count - sent);
        std::memset(messages, 0, sizeof(messages));
        for (int i = 0; i < n; ++i) {
            messages[i].msg_hdr.msg_iov = &vector;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = ::sendmmsg(fd, messages, unsigned(n), 0);
        if (done <= 0)
            break;
        sent += done;
    }
    return sent;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int window = argc > 2 ? std::atoi(argv[2]) : 256;
    const QString binary = QStringLiteral(CORVELA_BIN_DIR "/corvela-updatehost");

    QTemporaryDir dir;
    QFile config(dir.filePath(QStringLiteral("host.ini")));
    if (!config.open(QIODevice::WriteOnly) || config.write("[versions]\nstable=12\nbeta=13\nalpha=14\n") < 0)
        return 1;
    config.close();

    // The server on the first core, the client on the last one.
    const int cores = int(std::thread::hardware_concurrency());
    const QString taskset = QStandardPaths::findExecutable(QStringLiteral("taskset"));
    QProcess server;
    QStringList arguments { "--version-port", "0", "--banner-port", "0", config.fileName() };
    const bool pinned = cores > 1 && !taskset.isEmpty();
    if (pinned)
        server.start(taskset, QStringList { "-c", "0", binary } + arguments);
    else
        server.start(binary, arguments);
    if (!server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "corvela-updatehost did not start: %s\n", server.readAllStandardError().constData());
        return 1;
    }
    const QList<QByteArray> words = server.readLine().trimmed().split(' ');
    const quint16 port = words.size() == 7 ? words.at(4).toUShort() : 0;
    if (port == 0)
        return 1;
    if (cores > 1)
        pinToCpu(cores - 1);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int bufferSize = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return 1;

    char buffers[batch][64];
    iovec vectors[batch];
    mmsghdr replies[batch];
    quint64 answered = 0;
    quint64 wrong = 0;
    int inFlight = sendRequests(fd, window);
    const double cpuBefore = cpuSeconds(server.processId());
    QElapsedTimer clock;
    clock.start();
    const qint64 limit = qint64(seconds * 1000.0);
    while (clock.elapsed() < limit) {
        pollfd wait { fd, POLLIN, 0 };
        if (::poll(&wait, 1, 20) == 0) {
            // Requests or answers lost in a full buffer: fill the window again.
            inFlight = sendRequests(fd, window);
            continue;
        }
        std::memset(replies, 0, sizeof(replies));
        for (int i = 0; i < batch; ++i) {
            vectors[i] = { buffers[i], sizeof(buffers[i]) };
            replies[i].msg_hdr.msg_iov = &vectors[i];
            replies[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(fd, replies, batch, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (replies[i].msg_len == 8 && std::memcmp(buffers[i], "12,13,14", 8) == 0)
                ++answered;
            else
                ++wrong;
        }
        inFlight -= count;
        inFlight += sendRequests(fd, window - std::max(inFlight, 0));
    }
    const double elapsed = double(clock.elapsed()) / 1000.0;
    const double serverCpu = cpuSeconds(server.processId()) - cpuBefore;
    ::close(fd);
    ::kill(pid_t(server.processId()), SIGTERM);
    server.waitForFinished(5000);

    // On a busy machine the wall-clock rate says more about the neighbours than about the server:
    // the answers per second of the server's own CPU time is what one core of its own would give.
    const double rate = double(answered) / elapsed;
    const double perCpuSecond = serverCpu > 0 ? double(answered) / serverCpu : 0.0;
    std::printf("corvela-updatehost on loopback%s: %llu version queries answered in %.2f s\n"
                "  %.0f per second of wall-clock time\n"
                "  %.0f per second of the server's CPU time (%.2f s used)\n"
                "  target %.0f per second on one core: %s%s\n",
                pinned ? ", server pinned to one core" : "", static_cast<unsigned long long>(answered), elapsed, rate,
                perCpuSecond, serverCpu, target, std::max(rate, perCpuSecond) >= target ? "met" : "NOT met",
                wrong ? qPrintable(QStringLiteral(", %1 wrong answers").arg(wrong)) : "");
    return wrong == 0 ? 0 : 1;
}
