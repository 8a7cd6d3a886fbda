#include <QtTest>

#include <QProcess>
#include <QScopedPointer>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "support/accesslog.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real updater, started by the client as the ordinary user who owns the installation, in an
// installation whose last successful run installed version 3, with version 2 on an nginx mirror
// and a UDP update host on loopback: an older version that nobody asked for is refused before
// anything is fetched; one the command line names, or the latest of a channel the user has just
// switched to, is installed, and the log says why.
class TestDowngrade : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void olderVersionRefusedBeforeAnyDownload_data();
    void olderVersionRefusedBeforeAnyDownload();
    void olderVersionInstalledWhenAsked_data();
    void olderVersionInstalledWhenAsked();

private:
    // An installation of version 3 whose update.ini holds settings (group/key -> value) and, when
    // recordedChannel is not empty, the record of version 3 from that channel.
    bool makeInstallation(const QMap<QString, QString>& settings, const QString& recordedChannel);
    void startUpdater(const QStringList& args, const QString& locale = QStringLiteral("C"));
    QString runLog() const;

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    std::unique_ptr<UdpResponder> versionHost;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<UpdaterInstall> install;
    QScopedPointer<QTemporaryDir> work; // access log, temporary directory, state directory
    QScopedPointer<QProcess> updater;
};

static const QString type = QStringLiteral("client_linux_amd64");

void TestDowngrade::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(mirrorRoot.isValid());
    ReleaseBuilder release(mirrorRoot.path(), 2);
    release.addFile("client", "cv3client", "client 2\n");
    QVERIFY(release.write());
    versionHost = std::make_unique<UdpResponder>("3,3,3", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void TestDowngrade::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(work->isValid());
    QVERIFY(QDir().mkpath(work->filePath("tmp")));
    QVERIFY(QDir().mkpath(work->filePath("state")));
    nginx = std::make_unique<NginxServer>();
    QVERIFY2(nginx->start(mirrorRoot.path(), 1, "access_log " + work->filePath("access.log") + ";"),
             qPrintable(nginx->errorLog()));
}

void TestDowngrade::cleanup()
{
    UpdaterInstall::stop(updater);
    nginx.reset();
    install.reset();
    work.reset();
}

bool TestDowngrade::makeInstallation(const QMap<QString, QString>& settings, const QString& recordedChannel)
{
    install = std::make_unique<UpdaterInstall>();
    if (!install->isValid() || !TestFiles::writeFile(install->filePath("cv3client"), "client 3\n")
        || !MirrorsIni::writeHttp(install->filePath("mirrors.ini"), { nginx->url(0) }))
        return false;
    QSettings ini(install->filePath("update.ini"), QSettings::IniFormat);
    for (auto it = settings.cbegin(); it != settings.cend(); ++it)
        ini.setValue(it.key(), it.value());
    if (!recordedChannel.isEmpty()) {
        ini.setValue("installed/type", type);
        ini.setValue("installed/version", 3);
        ini.setValue("installed/channel", recordedChannel);
    }
    ini.sync();
    return ini.status() == QSettings::NoError;
}

void TestDowngrade::startUpdater(const QStringList& args, const QString& locale)
{
    const QString stateHome = install->userStateHome().isEmpty() ? work->filePath("state") : install->userStateHome();
    updater.reset(install->start(display, args, locale,
                                 { "TMPDIR=" + work->filePath("tmp"), "XDG_STATE_HOME=" + stateHome }));
    QVERIFY(updater->waitForStarted());
}

QString TestDowngrade::runLog() const
{
    const QString stateHome = install->userStateHome().isEmpty() ? work->filePath("state") : install->userStateHome();
    return QString::fromUtf8(TestFiles::readFile(stateHome + "/corvela-update/run-000001.log"));
}

void TestDowngrade::olderVersionRefusedBeforeAnyDownload_data()
{
    QTest::addColumn<QByteArray>("latest"); // the update host's answer: stable,beta,alpha
    QTest::addColumn<QString>("alphaRevision"); // empty: the stable channel
    QTest::addColumn<QString>("recordedChannel");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("refusal");
    const QString english = "Version 2 of client_linux_amd64 is older than the installed version 3: it is not "
                            "installed, nothing was downloaded. To go back to version 2 on purpose, name it on the "
                            "command line (update client_linux_amd64 2).";
    QTest::newRow("latest-version answer below the installed version")
        << QByteArray("2,2,2") << QString() << "stable" << "C" << "Error" << english;
    // An answer that lies about the beta channel's latest version, too.
    QTest::newRow("beta answer below, beta installed")
        << QByteArray("3,2,3") << QString() << "beta" << "C" << "Error" << english;
    // The alpha revision preset in update.ini is no command line: the rule holds for it.
    QTest::newRow("alpha revision below the installed version")
        << QByteArray("3,3,3") << "2" << "alpha" << "C" << "Error" << english;
    QTest::newRow("in German") << QByteArray("2,2,2") << QString() << "stable" << "de_DE.UTF-8" << "Fehler"
                               << QString::fromUtf8("Version 2 von client_linux_amd64 ist älter als die installierte "
                                                    "Version 3: Sie wird nicht installiert, nichts wurde "
                                                    "heruntergeladen. Um absichtlich zu Version 2 zurückzukehren, "
                                                    "nennen Sie sie auf der Befehlszeile (update client_linux_amd64 2).");
}

void TestDowngrade::olderVersionRefusedBeforeAnyDownload()
{
    QFETCH(QByteArray, latest);
    QFETCH(QString, alphaRevision);
    QFETCH(QString, recordedChannel);
    QFETCH(QString, locale);
    QFETCH(QString, boxTitle);
    QFETCH(QString, refusal);
    QMap<QString, QString> settings;
    if (recordedChannel == "beta")
        settings.insert("Channel/beta", "true");
    if (!alphaRevision.isEmpty()) {
        settings.insert("Channel/alpha", nginx->url(0));
        settings.insert("Channel/alphaRevno", alphaRevision);
    }
    QVERIFY(makeInstallation(settings, recordedChannel));
    versionHost->setReply(latest);
    const QMap<QString, QString> before = TreeSnapshot::of(install->path());

    startUpdater({ "--nouser" }, locale);
    QStringList boxes;
    QTRY_VERIFY2_WITH_TIMEOUT(!(boxes = display.findWindows("^" + boxTitle + "$")).isEmpty(),
                              qPrintable(display.diagnostics() + "; " + runLog()), 20000);
    QVERIFY2(runLog().contains(refusal), qPrintable(runLog()));
    QVERIFY(display.pressKey(boxes.first(), "Return"));
    QVERIFY(updater->waitForFinished(15000));
    QCOMPARE(updater->exitStatus(), QProcess::NormalExit);
    QCOMPARE(updater->exitCode(), 2);
    QVERIFY(QString::fromUtf8(updater->readAllStandardError()).contains(refusal));

    // Not a single request reached the mirror; the installation, update.ini included, is as it
    // was, and no temporary directory was made.
    QCOMPARE(AccessLog::requests(work->filePath("access.log")), QStringList());
    QMap<QString, QString> after = TreeSnapshot::of(install->path());
    QCOMPARE(after, before);
    QVERIFY(QDir(work->filePath("tmp")).isEmpty());
    QVERIFY(!runLog().contains("Starting update process"));
}

void TestDowngrade::olderVersionInstalledWhenAsked_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("recordedChannel"); // empty: no record
    QTest::addColumn<QString>("reason");          // empty: nothing is said about an older version
    QTest::newRow("named on the command line")
        << QStringList { "--nouser", type, "2" } << "stable"
        << "Installing version 2 of client_linux_amd64, older than the installed version 3, because the command "
           "line names it";
    // The user left the beta channel for stable, whose latest version is lower.
    QTest::newRow("channel changed") << QStringList { "--nouser" } << "beta"
                                     << "Installing version 2 of client_linux_amd64, older than the installed "
                                        "version 3, because the channel changed from beta to stable since it was "
                                        "installed";
    // An installation no run has recorded yet: as before the rule, and recorded afterwards.
    QTest::newRow("no record") << QStringList { "--nouser" } << QString() << QString();
}

void TestDowngrade::olderVersionInstalledWhenAsked()
{
    QFETCH(QStringList, args);
    QFETCH(QString, recordedChannel);
    QFETCH(QString, reason);
    QVERIFY(makeInstallation({}, recordedChannel));
    versionHost->setReply("2,4,4");

    startUpdater(args);
    QTRY_VERIFY2_WITH_TIMEOUT(runLog().contains("Update successfully finished"), qPrintable(runLog()), 60000);
    const QString log = runLog();
    if (reason.isEmpty())
        QVERIFY2(!log.contains("older than the installed version"), qPrintable(log));
    else
        QVERIFY2(log.contains(reason), qPrintable(log));
    // Said before the run began.
    QVERIFY(reason.isEmpty() || log.indexOf(reason) < log.indexOf("Starting update process"));
    QCOMPARE(TestFiles::readFile(install->filePath("cv3client")), QByteArray("client 2\n"));
    QVERIFY(AccessLog::requests(work->filePath("access.log")).contains("/2/client_linux_amd64.ini"));

    const QSettings ini(install->filePath("update.ini"), QSettings::IniFormat);
    QCOMPARE(ini.value("installed/type").toString(), type);
    QCOMPARE(ini.value("installed/version").toString(), QStringLiteral("2"));
    QCOMPARE(ini.value("installed/channel").toString(), QStringLiteral("stable"));
}

QTEST_GUILESS_MAIN(TestDowngrade)
#include "tst_downgrade.moc"
