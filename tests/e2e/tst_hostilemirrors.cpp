#include <QtTest>

#include <QScopedPointer>

#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testcertificateauthority.h"
#include "support/testfiles.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real updater against HTTPS mirrors on loopback whose certificates prove nothing, beside an
// honest one. (A dripping mirror is cut after a window of real seconds; the fault matrix drives
// the engine's ticks through that window instead of waiting for it.)
class TestHostileMirrors : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void httpsMirrors_data();
    void httpsMirrors();

private:
    // Starts the updater on the installation with --nouser; true once its window is up.
    bool startUpdater(UpdaterInstall& install, const QString& tempRoot);

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    std::unique_ptr<ReleaseBuilder> release;
    QScopedPointer<QProcess> updater;
    std::unique_ptr<UdpResponder> versionHost;
};

static const int releaseVersion = 7;

void TestHostileMirrors::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(mirrorRoot.isValid());
    release = std::make_unique<ReleaseBuilder>(mirrorRoot.path(), releaseVersion);
    release->addFile("client", "cv3client", TestFiles::pattern(300000, 1));
    release->addFile("client", "lib/libvoice.so", TestFiles::pattern(200000, 2));
    release->addFile("client", "sounds/ring.wav", TestFiles::pattern(120000, 3));
    release->addFile("client", "README.txt", "Corvela 3\n");
    QVERIFY(release->write());
    // "--nouser TYPE VERSION" does not ask the update host; held so that nothing else answers.
    versionHost = std::make_unique<UdpResponder>("1,1,1", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void TestHostileMirrors::cleanup()
{
    UpdaterInstall::stop(updater);
}

bool TestHostileMirrors::startUpdater(UpdaterInstall& install, const QString& tempRoot)
{
    if (!TestFiles::writeFile(install.filePath("cv3client"), "old client\n"))
        return false;
    updater.reset(install.start(display, { "--nouser", "client_linux_amd64", QString::number(releaseVersion) }, "C",
                                { "TMPDIR=" + tempRoot }));
    return !UpdaterInstall::waitForMainWindow(display, *updater).isEmpty();
}

void TestHostileMirrors::httpsMirrors_data()
{
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<bool>("installs");
    QTest::newRow("untrusted and wrong host beside trusted") << QStringList { "untrusted", "wrong host", "trusted" }
                                                             << true;
    QTest::newRow("untrusted and wrong host alone") << QStringList { "untrusted", "wrong host" } << false;
}

void TestHostileMirrors::httpsMirrors()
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
        QTRY_VERIFY_WITH_TIMEOUT(release->isInstalledIn(install.path(), tempRoot.path()), 60000);
        QCOMPARE(updater->state(), QProcess::Running);
        return;
    }
    // No mirror proves who it is: the run ends cancelled and the installation is untouched.
    QTRY_VERIFY_WITH_TIMEOUT(!display.findWindows("^Update$").isEmpty(), 60000);
    QCOMPARE(TestFiles::readFile(install.filePath("cv3client")), QByteArray("old client\n"));
    QVERIFY(!QFileInfo::exists(install.filePath("lib/libvoice.so")));
}

QTEST_GUILESS_MAIN(TestHostileMirrors)
#include "tst_hostilemirrors.moc"
