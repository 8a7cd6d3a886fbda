/*
 * Runs the built update-host executable as a child process and checks its UDP answers, its signal
 * handling and its command-line errors from outside. UpdateHost starts it with both ports set to 0
 * and reads the system-chosen ports from its first output line. Its destructor sends SIGTERM, so
 * every test ends with the process gone. stop() returns the closing summary, which several tests
 * compare to count answers and ignored datagrams. ask() sends one request and takes the first
 * datagram back, and runToEnd() covers runs that are expected to exit by themselves. Each
 * writeConfig() call makes a fresh numbered file in one temporary directory.
 */
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <signal.h>

#include "support/testfiles.h"
#include "support/testpaths.h"

namespace {

// The length is given as 2 so the trailing zero byte stays part of the request; a plain C-string
// constructor would stop before it.
const QByteArray versionRequest("\x32\x00", 2);
// Built the same way as the version request so both are exactly two bytes; any extra or missing
// byte makes the host ignore the datagram.
const QByteArray bannerRequest("\x01\x01", 2);

QString binary()
{
    // initTestCase checks that this path is executable before any test tries to start it.
    return TestPaths::buildDir() + QStringLiteral("/bin/corvela-updatehost");
}

// The real corvela-updatehost on free loopback ports, stopped with SIGTERM at the end.
class UpdateHost
{
public:
    // Stopping here means a QVERIFY that returns early still terminates the child instead of
    // leaving it bound to its ports.
    ~UpdateHost() { stop(); }

    bool start(const QString& config, const QString& address = QStringLiteral("127.0.0.1"))
    {
        // Port 0 lets the system pick free ports, so tests running at the same time cannot
        // collide; the real ports are learned from the output below.
        process.start(binary(), { "--address", address, "--version-port", "0", "--banner-port", "0", config });
        // Waits for the start, then for the first output line; either time-out of 10 s makes
        // start() fail.
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return false;
        // The first line must split into exactly seven space-separated words beginning with
        // "listening", with the version port as the fifth word and the banner port as the seventh;
        // any other shape counts as a failed start.
        const QList<QByteArray> words = process.readLine().trimmed().split(' ');
        if (words.size() != 7 || words.at(0) != "listening")
            return false;
        versionPort = words.at(4).toUShort();
        bannerPort = words.at(6).toUShort();
        // toUShort gives 0 for a word that is not a port number, so a garbled line also fails
        // here.
        return versionPort != 0 && bannerPort != 0;
    }

    // The line it prints when it stops: "stopped after N answers, M datagrams ignored".
    QByteArray stop()
    {
        // A second call does nothing and returns empty, which lets the destructor run after a test
        // has already called stop().
        if (process.state() == QProcess::NotRunning)
            return QByteArray();
        ::kill(pid_t(process.processId()), SIGTERM);
        // Waiting for the exit ensures the summary line has been written completely before it is
        // read.
        process.waitForFinished(10000);
        return process.readAllStandardOutput().trimmed();
    }

    bool running() const { return process.state() == QProcess::Running; }

    // Public so that tests can send SIGHUP to its pid, read its output directly and check its exit
    // code.
    QProcess process;
    quint16 versionPort = 0;
    quint16 bannerPort = 0;
};

struct Run
{
    // Stays -1 when the process times out or does not exit normally, so a comparison with any
    // expected code fails.
    int status = -1;
    QString err;
    QString out;
};

// Starts the binary and waits up to 10 s for it to exit by itself; used where the host is expected
// to refuse to run.
Run runToEnd(const QStringList& arguments)
{
    QProcess process;
    process.start(binary(), arguments);
    Run run;
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Sends request and returns the first datagram that comes back within timeoutMs, or null.
QByteArray ask(QUdpSocket& socket, const QHostAddress& host, quint16 port, const QByteArray& request,
               int timeoutMs = 5000)
{
    // A short or failed write returns an empty answer, which no test accepts as a valid reply.
    if (socket.writeDatagram(request, host, port) != request.size())
        return QByteArray();
    // An answer that is already queued is taken without waiting; otherwise the wait is bounded by
    // timeoutMs.
    if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(timeoutMs))
        return QByteArray();
    // Sized to the pending datagram, so it is read whole; the buffer needs no initialising because
    // readDatagram overwrites it.
    QByteArray answer(int(socket.pendingDatagramSize()), Qt::Uninitialized);
    socket.readDatagram(answer.data(), answer.size());
    return answer;
}

} // namespace

class TestCorvelaUpdateHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answersVersionQuery_data();
    void answersVersionQuery();
    void answersBannerLookup();
    void answersOnIpv6Loopback();
    void leavesBannerUnansweredWithoutBanner();
    void ignoresMalformedDatagram_data();
    void ignoresMalformedDatagram();
    void survivesRandomDatagrams();
    void reloadsConfigOnHangup();
    void rejectsBadConfig_data();
    void rejectsBadConfig();
    void failsWhenPortIsTaken();
    void rejectsBadCommandLine_data();
    void rejectsBadCommandLine();

private:
    // Returns an empty path if the file cannot be written, and the host then fails to start with
    // it.
    QString writeConfig(const QByteArray& text);

    QTemporaryDir dir;
    int configCount = 0;
    // Three channel versions plus both banner fields, so this configuration answers on both ports.
    const QByteArray bannerConfig = "[versions]\nstable=12\nbeta=13\nalpha=14\n"
                                    "[banner]\npicture=http://127.0.0.1:8080/b.png\npage=http://127.0.0.1:8080/\n";
};

QString TestCorvelaUpdateHost::writeConfig(const QByteArray& text)
{
    // The pre-increment names the files host1.ini, host2.ini and so on, so no two calls share a
    // file.
    const QString path = dir.filePath(QStringLiteral("host%1.ini").arg(++configCount));
    return TestFiles::writeFile(path, text) ? path : QString();
}

void TestCorvelaUpdateHost::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(QFileInfo(binary()).isExecutable(), "corvela-updatehost is not built");
}

void TestCorvelaUpdateHost::answersVersionQuery_data()
{
    QTest::addColumn<QByteArray>("versions");
    QTest::addColumn<QByteArray>("answer");
    // The answer lists stable, beta and alpha in that order, joined by commas.
    QTest::newRow("three channels") << QByteArray("stable=12\nbeta=13\nalpha=14\n") << QByteArray("12,13,14");
    QTest::newRow("beta and alpha default to stable") << QByteArray("stable=7\n") << QByteArray("7,7,7");
    QTest::newRow("alpha defaults to beta") << QByteArray("stable=7\nbeta=9\n") << QByteArray("7,9,9");
    // The versions are parsed as numbers, so "007" comes back as 7 and not as written.
    QTest::newRow("leading zeros dropped") << QByteArray("stable=007\n") << QByteArray("7,7,7");
    // 10 + 1 + 10 + 1 + 9 = 31 bytes; one more digit in alpha is rejected (see the "answer over 31
    // bytes" row).
    QTest::newRow("longest that fits 31 bytes")
        << QByteArray("stable=2147483647\nbeta=2147483647\nalpha=147483647\n")
        << QByteArray("2147483647,2147483647,147483647");
}

void TestCorvelaUpdateHost::answersVersionQuery()
{
    QFETCH(QByteArray, versions);
    QFETCH(QByteArray, answer);
    UpdateHost host;
    // Each row gives only the lines of the section, and the header is prepended here.
    QVERIFY(host.start(writeConfig("[versions]\n" + versions)));
    QUdpSocket client;
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), answer);
    // Stateless: the same question gets the same answer again.
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), answer);
}

void TestCorvelaUpdateHost::answersBannerLookup()
{
    UpdateHost host;
    QVERIFY(host.start(writeConfig(bannerConfig)));
    QUdpSocket client;
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.bannerPort, bannerRequest),
             QByteArray("http://127.0.0.1:8080/b.png,http://127.0.0.1:8080/"));
    // The same process still answers on its other port after serving a banner request.
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), QByteArray("12,13,14"));
}

void TestCorvelaUpdateHost::answersOnIpv6Loopback()
{
    UpdateHost host;
    // Binds the host to the IPv6 loopback, so it must be reached on ::1 and not on 127.0.0.1.
    QVERIFY(host.start(writeConfig(bannerConfig), QStringLiteral("::1")));
    QUdpSocket client;
    QCOMPARE(ask(client, QHostAddress::LocalHostIPv6, host.versionPort, versionRequest), QByteArray("12,13,14"));
}

void TestCorvelaUpdateHost::leavesBannerUnansweredWithoutBanner()
{
    UpdateHost host;
    QVERIFY(host.start(writeConfig("[versions]\nstable=3\n")));
    QUdpSocket client;
    for (int i = 0; i < 5; ++i)
        QCOMPARE(client.writeDatagram(bannerRequest, QHostAddress::LocalHost, host.bannerPort), qint64(2));
    // The version answer comes after the banner requests have been read (same round or earlier).
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), QByteArray("3,3,3"));
    // None of the five banner requests produced a datagram, not even late ones, because the
    // version answer came after they had been read.
    QVERIFY(!client.hasPendingDatagrams());
    // The five unanswered banner requests count as ignored datagrams, and the version request is
    // the one answer.
    QCOMPARE(host.stop(), QByteArray("stopped after 1 answers, 5 datagrams ignored"));
}

void TestCorvelaUpdateHost::ignoresMalformedDatagram_data()
{
    QTest::addColumn<bool>("toVersionPort");
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("empty") << true << QByteArray();
    QTest::newRow("one byte") << true << QByteArray("\x32", 1);
    QTest::newRow("request and one more byte") << true << QByteArray("\x32\x00\x00", 3);
    QTest::newRow("wrong second byte") << true << QByteArray("\x32\x01", 2);
    // Each port accepts only its own request, so the other port's valid request counts as
    // malformed.
    QTest::newRow("banner request on version port") << true << bannerRequest;
    QTest::newRow("version request on banner port") << false << versionRequest;
    // Four bytes: a valid request repeated is not accepted as a request.
    QTest::newRow("banner request repeated") << false << bannerRequest + bannerRequest;
    // 2 + 1400 = 1402 bytes; only the exact two-byte datagram is accepted, whatever it begins
    // with.
    QTest::newRow("large datagram starting with request") << true << versionRequest + QByteArray(1400, 'x');
    QTest::newRow("text") << false << QByteArray("GET / HTTP/1.0\r\n\r\n");
}

void TestCorvelaUpdateHost::ignoresMalformedDatagram()
{
    QFETCH(bool, toVersionPort);
    QFETCH(QByteArray, datagram);
    UpdateHost host;
    QVERIFY(host.start(writeConfig(bannerConfig)));
    // The probe is the valid request for the same port, so it shows whether the bad datagram
    // earned an answer of its own.
    const quint16 port = toVersionPort ? host.versionPort : host.bannerPort;
    const QByteArray probe = toVersionPort ? versionRequest : bannerRequest;
    QUdpSocket client;
    QCOMPARE(client.writeDatagram(datagram, QHostAddress::LocalHost, port), qint64(datagram.size()));
    // Answers of one port leave in the order of the requests: an answer to the bad datagram would
    // be waiting before the answer to the good one.
    const QByteArray answer = ask(client, QHostAddress::LocalHost, port, probe);
    QVERIFY(!answer.isEmpty());
    QVERIFY(!client.hasPendingDatagrams());
    // Exactly one answer, for the probe, and one ignored datagram, the malformed one.
    QCOMPARE(host.stop(), QByteArray("stopped after 1 answers, 1 datagrams ignored"));
}

// Sends 4000 random datagrams to both ports, then checks that the host still answers and exits
// cleanly on SIGTERM.
void TestCorvelaUpdateHost::survivesRandomDatagrams()
{
    UpdateHost host;
    QVERIFY(host.start(writeConfig(bannerConfig)));
    const QSet<QByteArray> validAnswers { "12,13,14", "http://127.0.0.1:8080/b.png,http://127.0.0.1:8080/" };
    QUdpSocket client;
    QRandomGenerator random(20240611);
    int received = 0;
    for (int i = 0; i < 4000; ++i) {
        // Lengths run from 0 to 1499 bytes, and each byte takes any of its 256 values.
        QByteArray datagram(int(random.bounded(0, 1500)), Qt::Uninitialized);
        for (char& byte : datagram)
            byte = char(random.bounded(256));
        // Now and then a short one, which may hit a request by chance.
        if (i % 7 == 0)
            datagram.truncate(int(random.bounded(0, 4)));
        // Odd iterations go to the version port and even ones to the banner port.
        const quint16 port = i % 2 ? host.versionPort : host.bannerPort;
        client.writeDatagram(datagram, QHostAddress::LocalHost, port);
        // Answers are drained between sends, and any datagram that does arrive must be one of the
        // two valid answers.
        while (client.hasPendingDatagrams()) {
            QByteArray answer(int(client.pendingDatagramSize()), Qt::Uninitialized);
            client.readDatagram(answer.data(), answer.size());
            QVERIFY2(validAnswers.contains(answer), answer.constData());
            ++received;
        }
    }
    QVERIFY(host.running());
    // Bursts may overflow the socket buffers; a request that is lost is asked again.
    QByteArray answer;
    // Up to 50 attempts of 200 ms each; a late answer to an earlier random request may arrive
    // first, so only valid or empty answers are tolerated along the way.
    for (int attempt = 0; attempt < 50 && answer != "12,13,14"; ++attempt) {
        answer = ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest, 200);
        QVERIFY(answer.isEmpty() || validAnswers.contains(answer));
    }
    QCOMPARE(answer, QByteArray("12,13,14"));
    QVERIFY(host.running());
    QVERIFY(host.stop().startsWith("stopped after"));
    // SIGTERM must lead to a normal exit with code 0, not to a crash.
    QCOMPARE(host.process.exitCode(), 0);
}

void TestCorvelaUpdateHost::reloadsConfigOnHangup()
{
    const QString config = writeConfig("[versions]\nstable=4\n");
    UpdateHost host;
    QVERIFY(host.start(config));
    QUdpSocket client;
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), QByteArray("4,4,4"));

    // The file is rewritten in place, so the path the host was started with now holds new content.
    QVERIFY(TestFiles::writeFile(config, "[versions]\nstable=5\nbeta=6\n"));
    ::kill(pid_t(host.process.processId()), SIGHUP);
    // The "reloaded" line proves the reload has finished before the next question is asked.
    QVERIFY(host.process.waitForReadyRead(5000));
    // encodeName gives the path in the same byte form the host prints it in.
    QCOMPARE(host.process.readLine().trimmed(), "reloaded " + QFile::encodeName(config));
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), QByteArray("5,6,6"));

    // A broken file keeps the answers it had.
    QVERIFY(TestFiles::writeFile(config, "[versions]\nstable=five\n"));
    ::kill(pid_t(host.process.processId()), SIGHUP);
    QByteArray complaint;
    // Standard error is collected across retries because the complaint may arrive in pieces;
    // QTRY_VERIFY repeats until it appears or times out.
    QTRY_VERIFY((complaint += host.process.readAllStandardError()).contains("keeping the previous answers"));
    QCOMPARE(ask(client, QHostAddress::LocalHost, host.versionPort, versionRequest), QByteArray("5,6,6"));
}

void TestCorvelaUpdateHost::rejectsBadConfig_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("complaint");
    // Each complaint is a substring that must appear in standard error when the host refuses the
    // file.
    QTest::newRow("no stable") << QByteArray("[versions]\nbeta=3\n") << "has no [versions] stable";
    QTest::newRow("stable not a number") << QByteArray("[versions]\nstable=2.1\n") << "positive integer";
    QTest::newRow("stable zero") << QByteArray("[versions]\nstable=0\n") << "positive integer";
    // 2147483648 is one more than the largest value accepted in the 31-byte row above.
    QTest::newRow("beta beyond 32 bits") << QByteArray("[versions]\nstable=1\nbeta=2147483648\n") << "positive integer";
    // 10 + 1 + 10 + 1 + 10 = 32 bytes, one over the limit.
    QTest::newRow("answer over 31 bytes") << QByteArray("[versions]\nstable=2147483647\nbeta=2147483647\nalpha=2147483647\n")
                                          << "longer than 31 bytes";
    QTest::newRow("comma in version") << QByteArray("[versions]\nstable=1,2\n") << "must not contain a comma";
    QTest::newRow("comma in picture") << QByteArray("[versions]\nstable=1\n[banner]\npicture=http://a/b,c\npage=x\n")
                                      << "must not contain a comma";
    QTest::newRow("page without picture") << QByteArray("[versions]\nstable=1\n[banner]\npage=http://a/\n")
                                          << "picture is not";
    // 9 + 1100 = 1109 bytes in the picture field alone, already more than 1024.
    QTest::newRow("banner answer too long")
        << QByteArray("[versions]\nstable=1\n[banner]\npicture=http://a/" + QByteArray(1100, 'p') + "\n")
        << "longer than 1024 bytes";
}

void TestCorvelaUpdateHost::rejectsBadConfig()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, complaint);
    // Both ports are 0, so only the configuration can make the host exit.
    const Run run = runToEnd({ "--version-port", "0", "--banner-port", "0", writeConfig(config) });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains(complaint), qPrintable(run.err));
    // A host that refuses its configuration must never have reported that it was listening.
    QVERIFY(!run.out.contains("listening"));
}

void TestCorvelaUpdateHost::failsWhenPortIsTaken()
{
    UpdateHost first;
    QVERIFY(first.start(writeConfig(bannerConfig)));
    const Run run = runToEnd({ "--version-port", QString::number(first.versionPort), "--banner-port", "0",
                               writeConfig(bannerConfig) });
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains("cannot listen on 127.0.0.1 port " + QString::number(first.versionPort)),
             qPrintable(run.err));
    // The failing second start must not disturb the host that holds the port.
    QVERIFY(first.running());
}

void TestCorvelaUpdateHost::rejectsBadCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    // Exit codes: 0 for help, 2 for command-line mistakes, 1 for problems found afterwards, such
    // as an unreadable file or an address.
    QTest::newRow("help") << QStringList { "--help" } << 0 << "17384";
    QTest::newRow("no config") << QStringList {} << 2 << "exactly one CONFIG";
    QTest::newRow("two configs") << QStringList { "a.ini", "b.ini" } << 2 << "exactly one CONFIG";
    QTest::newRow("port too large") << QStringList { "--version-port", "70000", "a.ini" } << 2 << "0 to 65535";
    QTest::newRow("unknown option") << QStringList { "--verbose", "a.ini" } << 2 << "Unknown option";
    QTest::newRow("missing config file") << QStringList { "--version-port", "0", "--banner-port", "0", "absent.ini" }
                                         << 1 << "cannot read absent.ini";
    QTest::newRow("host name instead of address")
        << QStringList { "--address", "localhost", "--version-port", "0", "--banner-port", "0", "CONFIG" } << 1
        << "not a numeric IPv4 or IPv6 address";
}

void TestCorvelaUpdateHost::rejectsBadCommandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, text);
    // CONFIG is replaced by a real configuration file, so in that row only the address is wrong.
    arguments.replaceInStrings(QStringLiteral("CONFIG"), writeConfig(bannerConfig));
    const Run run = runToEnd(arguments);
    QCOMPARE(run.status, status);
    // Output and error are searched together because help text and complaints may go to either
    // stream.
    QVERIFY2((run.out + run.err).contains(text), qPrintable(run.out + run.err));
}

QTEST_GUILESS_MAIN(TestCorvelaUpdateHost)
#include "tst_corvelaupdatehost.moc"
