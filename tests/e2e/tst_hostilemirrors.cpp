#include <QtTest>

#include <QElapsedTimer>
#include <QScopedPointer>
#include <QSettings>

#include "download/downloadtaskspecification.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testcertificateauthority.h"
#include "support/testfiles.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real updater against hostile mirrors on loopback: one that drips its files a byte at a
// time, and HTTPS mirrors whose certificates prove nothing, each beside an honest mirror.
class tst_HostileMirrors : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void dripBesideGoodMirrorFinishesWithinBound();
    void httpsMirrors_data();
    void httpsMirrors();

private:
    // Starts the updater on the installation with --nouser; true once its window is up.
    bool startUpdater(UpdaterInstall& install, const QString& tempRoot);
    bool installed(const UpdaterInstall& install, const QString& tempRoot) const;

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    std::unique_ptr<ReleaseBuilder> release;
    QScopedPointer<QProcess> updater;
    std::unique_ptr<UdpResponder> versionHost;
};

static const int releaseVersion = 7;

void tst_HostileMirrors::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(mirrorRoot.isValid());
    release = std::make_unique<ReleaseBuilder>(mirrorRoot.path(), releaseVersion);
    // Big enough that a drip of one byte every five seconds would need days for each file.
    release->addFile("client", "cv3client", TestFiles::pattern(300000, 1));
    release->addFile("client", "lib/libvoice.so", TestFiles::pattern(200000, 2));
    release->addFile("client", "sounds/ring.wav", TestFiles::pattern(120000, 3));
    release->addFile("client", "README.txt", "Corvela 3\n");
    QVERIFY(release->write());
    // "--nouser TYPE VERSION" still asks the update host first.
    versionHost = std::make_unique<UdpResponder>("1,1,1", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void tst_HostileMirrors::cleanup()
{
    if (updater) {
        updater->terminate();
        if (!updater->waitForFinished(10000))
            updater->kill();
        updater->waitForFinished(5000);
        updater.reset();
    }
}

bool tst_HostileMirrors::startUpdater(UpdaterInstall& install, const QString& tempRoot)
{
    if (!TestFiles::writeFile(install.filePath("cv3client"), "old client\n"))
        return false;
    updater.reset(install.start(display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
                                { "TMPDIR=" + tempRoot }));
    return !UpdaterInstall::waitForMainWindow(display, *updater).isEmpty();
}

bool tst_HostileMirrors::installed(const UpdaterInstall& install, const QString& tempRoot) const
{
    const QMap<QString, QByteArray> expected = release->installedFiles();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (TestFiles::readFile(install.filePath(it.key())) != it.value())
            return false;
    }
    const QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
    return !QFileInfo::exists(tempRoot + "/corvela_temp_0") && !ini.childGroups().contains("current");
}

void tst_HostileMirrors::dripBesideGoodMirrorFinishesWithinBound()
{
    NginxServer nginx;
    QVERIFY2(nginx.start(mirrorRoot.path()), qPrintable(nginx.errorLog()));
    // Every file of the release, one byte every five seconds: the idle time-out never fires.
    FaultHttpServer drip;
    QVERIFY(drip.listen());
    const QMap<QString, QByteArray> served = release->servedFiles();
    for (auto it = served.cbegin(); it != served.cend(); ++it)
        drip.setReply(it.key(), FaultHttpServer::Reply::drip(it.value(), 5000));

    UpdaterInstall install;
    QVERIFY(install.isValid());
    // An error budget of 1: the dripping mirror leaves the run at its second cut.
    QVERIFY(MirrorsIni::write(install.filePath("mirrors.ini"),
                              { { "dripping", drip.url(), 1 }, { "good", nginx.url(), 5 } }));
    QTemporaryDir tempRoot;
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(startUpdater(install, tempRoot.path()), updater->readAllStandardError().constData());

    // Each transfer from the dripping mirror is cut after one speed window, and the second cut
    // removes the mirror. Two cuts can come one after the other, and a transfer begun on it just
    // before the second cut runs out its own window: three windows at most, plus the two seconds of
    // --nouser and a generous margin for the honest part of the run.
    const int windowMs = DownloadTaskSpecification::speedWindowTicks * 1000;
    const int boundMs = 3 * windowMs + 2000 + 30000;
    QTRY_VERIFY_WITH_TIMEOUT(installed(install, tempRoot.path()), boundMs);
    const qint64 took = clock.elapsed();
    QVERIFY2(took < boundMs, qPrintable(QString::number(took)));
    qInfo("run finished after %lld ms; the dripping mirror was asked %d times", took, drip.totalRequests());
    QCOMPARE(updater->state(), QProcess::Running); // waiting on "Start Corvela"
    // With seven requests to make, a run of this length cannot have avoided the dripping mirror
    // by luck alone every time; if it was asked, its answers were cut, not waited out.
    if (drip.totalRequests() > 0)
        QVERIFY(took >= windowMs - 2000);
}

void tst_HostileMirrors::httpsMirrors_data()
{
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<bool>("installs");
    QTest::newRow("untrusted and wrong host beside trusted") << QStringList { "untrusted", "wrong host", "trusted" }
                                                             << true;
    QTest::newRow("untrusted and wrong host alone") << QStringList { "untrusted", "wrong host" } << false;
}

void tst_HostileMirrors::httpsMirrors()
{
    QFETCH(QStringList, kinds);
    QFETCH(bool, installs);
    TestCertificateAuthority authority("Corvela E2E Mirrors CA");
    TestCertificateAuthority stranger("Corvela E2E Stranger CA");
    QVERIFY2(authority.isValid() && stranger.isValid(), qPrintable(authority.lastError() + stranger.lastError()));
    std::vector<std::unique_ptr<NginxServer>> servers;
    QList<MirrorIniEntry> entries;
    for (const QString& kind : kinds) {
        QString certificate;
        QString key;
        bool issued = false;
        if (kind == "trusted")
            issued = authority.issue("trusted", "IP:127.0.0.1", 2, &certificate, &key);
        else if (kind == "wrong host")
            issued = authority.issue("otherhost", "DNS:mirror.corvela.invalid", 2, &certificate, &key);
        else
            issued = stranger.issue("untrusted", "IP:127.0.0.1", 2, &certificate, &key);
        QVERIFY2(issued, qPrintable(authority.lastError() + stranger.lastError()));
        servers.push_back(std::make_unique<NginxServer>());
        servers.back()->setTls(certificate, key);
        QVERIFY2(servers.back()->start(mirrorRoot.path()), qPrintable(servers.back()->errorLog()));
        QVERIFY(servers.back()->url().startsWith("https://127.0.0.1:"));
        entries.append({ kind.split(' ').join('-'), servers.back()->url(), 5 });
    }
    // Trusted by the system for this test only; the authority leaves the store when it goes.
    QVERIFY2(authority.trust(), qPrintable(authority.lastError()));

    UpdaterInstall install;
    QVERIFY(install.isValid());
    QVERIFY(MirrorsIni::write(install.filePath("mirrors.ini"), entries));
    QTemporaryDir tempRoot;
    QVERIFY2(startUpdater(install, tempRoot.path()), updater->readAllStandardError().constData());

    if (installs) {
        QTRY_VERIFY_WITH_TIMEOUT(installed(install, tempRoot.path()), 60000);
        QCOMPARE(updater->state(), QProcess::Running);
        return;
    }
    // No mirror proves who it is: the run ends cancelled and the installation is untouched.
    QTRY_VERIFY_WITH_TIMEOUT(!display.findWindows("^Update$").isEmpty(), 60000);
    QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), QByteArray("old client\n"));
    QVERIFY(!QFileInfo::exists(install.filePath("lib/libvoice.so")));
}

QTEST_GUILESS_MAIN(tst_HostileMirrors)
#include "tst_hostilemirrors.moc"
