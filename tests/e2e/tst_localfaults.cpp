#include <QtTest>

#include <QRegularExpression>
#include <QScopedPointer>
#include <QSettings>
#include <QTcpServer>

#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/testfiles.h"
#include "support/tinyproxyserver.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real updater where the fault is on this machine, not on a mirror: a temporary directory
// that fills up, a proxy that is not there, a real proxy (tinyproxy) with and without a scheme in
// the setting, and a proxy setting that cannot be used. Two nginx mirrors on loopback, whose
// access log tells what the updater asked for.
class TestLocalFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fullTemporaryDirectoryStopsWithoutBlamingMirrors();
    void deadProxyStopsWithoutBlamingMirrors();
    void updateThroughARealProxy_data();
    void updateThroughARealProxy();
    void invalidProxySettingExitsWithOne();

private:
    bool startUpdater(UpdaterInstall& install, const QString& tempRoot, const QString& proxy);
    // The standard error the updater has written so far.
    QString updaterErrors();
    // "GET <path>" lines of the mirrors' access log with the bytes sent for each.
    QList<QPair<QString, qint64>> mirrorRequests() const;
    void writeMirrors(const UpdaterInstall& install) const;

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    QTemporaryDir logDir;
    std::unique_ptr<ReleaseBuilder> release;
    std::unique_ptr<UdpResponder> versionHost;
    std::unique_ptr<NginxServer> nginx;
    QScopedPointer<QProcess> updater;
    QString stderrSoFar;
    qint64 releaseBytes = 0;
};

static const int releaseVersion = 4;

void TestLocalFaults::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(mirrorRoot.isValid() && logDir.isValid());
    release = std::make_unique<ReleaseBuilder>(mirrorRoot.path(), releaseVersion);
    // About 2.4 MB that does not compress: far more than the small temporary directory takes.
    for (int i = 0; i < 8; ++i) {
        const QByteArray content = TestFiles::pattern(300000, quint32(100 + i));
        release->addFile("client", QStringLiteral("data/part%1.bin").arg(i), content);
        releaseBytes += content.size();
    }
    release->addFile("client", "cv3client", "new client\n");
    QVERIFY(release->write());
    versionHost = std::make_unique<UdpResponder>("1,1,1", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void TestLocalFaults::init()
{
    // A fresh access log for every test.
    nginx = std::make_unique<NginxServer>();
    QFile::remove(logDir.filePath("access.log"));
    // The full temporary directory fills up while the files arrive: slow enough for the test to
    // take the last free space between the first byte and the last.
    const QString rate = QLatin1String(QTest::currentTestFunction()) == QLatin1String("fullTemporaryDirectoryStopsWithoutBlamingMirrors")
        ? QStringLiteral(" limit_rate 100k;")
        : QString();
    QVERIFY2(nginx->start(mirrorRoot.path(), 2, QStringLiteral("access_log %1;").arg(logDir.filePath("access.log")) + rate),
             qPrintable(nginx->errorLog()));
    stderrSoFar.clear();
}

void TestLocalFaults::cleanup()
{
    UpdaterInstall::stop(updater);
    nginx.reset();
}

void TestLocalFaults::writeMirrors(const UpdaterInstall& install) const
{
    QVERIFY(MirrorsIni::write(install.filePath("mirrors.ini"),
                              { { "mirror1", nginx->url(0), 5 }, { "mirror2", nginx->url(1), 5 } }));
}

bool TestLocalFaults::startUpdater(UpdaterInstall& install, const QString& tempRoot, const QString& proxy)
{
    if (!TestFiles::writeFile(install.filePath("cv3client"), "old client\n"))
        return false;
    if (!proxy.isNull()) {
        QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
        ini.setValue("update/proxy", proxy);
    }
    updater.reset(install.start(display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
                                { "TMPDIR=" + tempRoot }));
    return updater->waitForStarted(10000);
}

QString TestLocalFaults::updaterErrors()
{
    if (updater)
        stderrSoFar += QString::fromLocal8Bit(updater->readAllStandardError());
    return stderrSoFar;
}

QList<QPair<QString, qint64>> TestLocalFaults::mirrorRequests() const
{
    // nginx's combined format: ... "GET /4/client/data/part0.bin HTTP/1.1" 200 300000 ...
    static const QRegularExpression line(QStringLiteral("\"GET (\\S+) HTTP/[0-9.]+\" \\d+ (\\d+)"));
    QList<QPair<QString, qint64>> requests;
    const QString text = QString::fromLocal8Bit(TestFiles::readFile(logDir.filePath("access.log")));
    for (const QString& entry : text.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = line.match(entry);
        if (match.hasMatch())
            requests.append({ match.captured(1), match.captured(2).toLongLong() });
    }
    return requests;
}

void TestLocalFaults::fullTemporaryDirectoryStopsWithoutBlamingMirrors()
{
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    UpdaterInstall install;
    QVERIFY(install.isValid());
    writeMirrors(install);
    // Room for the release when the run checks the space before its downloads; another program takes
    // it while the files arrive, as happens on a user's machine.
    QTemporaryDir tempRoot;
    ScratchMount full;
    QVERIFY(full.mountTmpfs(tempRoot.path(), 8 * 1024 * 1024));
    QVERIFY(startUpdater(install, tempRoot.path(), QString()));
    const auto fileArrived = [&tempRoot] {
        QDirIterator it(tempRoot.path(), { QStringLiteral("part*.bin") }, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(fileArrived(), qPrintable(updaterErrors()), 60000);
    {
        QFile filler(tempRoot.filePath(QStringLiteral("other-program.dat")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

    QTRY_VERIFY2_WITH_TIMEOUT(!display.findWindows("^Error$").isEmpty(), qPrintable(updaterErrors()), 60000);
    // One error, naming the file and the system's reason.
    const QStringList lines = updaterErrors().split('\n', Qt::SkipEmptyParts).filter("while writing");
    QVERIFY2(lines.size() == 1, qPrintable(updaterErrors()));
    QVERIFY2(lines.first().startsWith("No space left on device while writing " + tempRoot.path() + "/corvela_temp_"),
             qPrintable(lines.first()));
    QVERIFY2(!updaterErrors().contains("no (more) known working mirrors"), qPrintable(updaterErrors()));
    // No file was asked for twice, and no more bytes were sent than about one release.
    const QList<QPair<QString, qint64>> requests = mirrorRequests();
    QVERIFY(!requests.isEmpty());
    QSet<QString> paths;
    qint64 sent = 0;
    for (const auto& request : requests) {
        QVERIFY2(!paths.contains(request.first), qPrintable(request.first));
        paths.insert(request.first);
        sent += request.second;
    }
    qInfo("the mirrors sent %lld bytes in %lld requests; the release is %lld bytes", sent, qint64(requests.size()),
          releaseBytes);
    QVERIFY2(sent <= releaseBytes + 64 * 1024, qPrintable(QString::number(sent)));
    QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), QByteArray("old client\n"));
    cleanup();
    QVERIFY(full.unmount());
}

void TestLocalFaults::deadProxyStopsWithoutBlamingMirrors()
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    writeMirrors(install);
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    QTemporaryDir tempRoot;
    QVERIFY(startUpdater(install, tempRoot.path(), QStringLiteral("127.0.0.1:%1").arg(port)));

    QTRY_VERIFY2_WITH_TIMEOUT(!display.findWindows("^Error$").isEmpty(), qPrintable(updaterErrors()), 60000);
    const QStringList lines = updaterErrors().split('\n', Qt::SkipEmptyParts).filter("Proxy ");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("Proxy 127.0.0.1:%1 failed: ").arg(port)), qPrintable(lines.first()));
    QVERIFY2(lines.first().contains("Connection refused"), qPrintable(lines.first()));
    // Nothing reached a mirror; none was blamed.
    QVERIFY(mirrorRequests().isEmpty());
    QVERIFY2(!updaterErrors().contains("no (more) known working mirrors"), qPrintable(updaterErrors()));
    QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), QByteArray("old client\n"));
}

void TestLocalFaults::updateThroughARealProxy_data()
{
    QTest::addColumn<QString>("setting"); // %1: the proxy's port
    QTest::newRow("http://127.0.0.1:PORT") << "http://127.0.0.1:%1";
    QTest::newRow("127.0.0.1:PORT without scheme") << "127.0.0.1:%1";
    QTest::newRow("localhost:PORT without scheme") << "localhost:%1";
}

void TestLocalFaults::updateThroughARealProxy()
{
    QFETCH(QString, setting);
    if (TinyProxyServer::binary().isEmpty())
        QSKIP("tinyproxy is not installed (scripts/setup.sh installs it)");
    TinyProxyServer proxy;
    QVERIFY2(proxy.start(), qPrintable(proxy.output()));
    UpdaterInstall install;
    QVERIFY(install.isValid());
    writeMirrors(install);
    QTemporaryDir tempRoot;
    QVERIFY(startUpdater(install, tempRoot.path(), setting.arg(proxy.port())));

    QTRY_VERIFY2_WITH_TIMEOUT(release->isInstalledIn(install.path(), tempRoot.path()), qPrintable(updaterErrors() + proxy.log()), 60000);
    QCOMPARE(updater->state(), QProcess::Running);
    // Every file came through the proxy.
    const QString log = proxy.log();
    for (const QString& served : release->servedFiles().keys()) {
        QVERIFY2(QRegularExpression(QStringLiteral("GET http://127\\.0\\.0\\.1:\\d+%1 ").arg(QRegularExpression::escape(served)))
                     .match(log)
                     .hasMatch(),
                 qPrintable(served + "\n" + log));
    }
}

void TestLocalFaults::invalidProxySettingExitsWithOne()
{
    UpdaterInstall install;
    QVERIFY(install.isValid());
    writeMirrors(install);
    QTemporaryDir tempRoot;
    QVERIFY(startUpdater(install, tempRoot.path(), QStringLiteral("socks5://127.0.0.1:1080")));

    QStringList boxes;
    QTRY_VERIFY2_WITH_TIMEOUT(!(boxes = display.findWindows("^Error$")).isEmpty(), qPrintable(updaterErrors()), 30000);
    // Written before the box shows, but QProcess may not have read it from the pipe yet.
    QTRY_VERIFY2_WITH_TIMEOUT(updaterErrors().contains("'socks5://127.0.0.1:1080' is not a usable proxy setting: "),
                              qPrintable(updaterErrors()), 10000);
    QVERIFY(display.pressKey(boxes.first(), "Return"));
    QVERIFY(updater->waitForFinished(15000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), 1);
    QVERIFY(mirrorRequests().isEmpty());
}

QTEST_GUILESS_MAIN(TestLocalFaults)
#include "tst_localfaults.moc"
