/*
 * Drives whole engine runs for version 2 against an nginx mirror on loopback, while the
 * installation's record says what its last successful run installed. Each test calls
 * serveVersionTwo before its run, and where it needs a record, recordInstalled sets one
 * beforehand. init leaves an installed cv3client reading "client 3", which shows afterwards
 * whether anything was replaced. The access log, read through AccessLog, shows whether any request
 * was made. recorded() reads the record back so each test can compare type, version and channel
 * after the run.
 */
#include <QtTest>

#include <QSettings>

#include "app/installedrelease.h"
#include "app/updateinidata.h"
#include "engine/updateengine.h"
#include "support/accesslog.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

// Runs through the engine against nginx on loopback, in an installation that records what its last
// successful run installed: an older release is refused before anything is fetched unless the
// user asked for it, and only a successful run changes the record.
class TestDowngradeRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void olderReleaseIsRefusedBeforeAnyRequest();
    void olderReleaseInstallsWhenAsked_data();
    void olderReleaseInstallsWhenAsked();
    void onlySuccessChangesTheRecord_data();
    void onlySuccessChangesTheRecord();

private:
    void serveVersionTwo(bool withRelease);
    static void recordInstalled(int version, UpdateChannel channel);
    static InstalledRelease recorded();

    InstallSandbox* sandbox = nullptr;
    NginxServer* nginx = nullptr;
    QString accessLog;
};

static const QString type = QStringLiteral("client_linux_amd64");

void TestDowngradeRun::init()
{
    // A fresh sandbox per test keeps each test's mirror, access log and installed file apart from
    // the others.
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    QVERIFY(TestFiles::writeFile(sandbox->installDir() + "/cv3client", "client 3\n"));
    accessLog = sandbox->filePath("access.log");
}

void TestDowngradeRun::cleanup()
{
    // nginx is deleted before the sandbox whose mirror directory and access log it was started
    // with; deleting a null pointer does nothing when a test stopped before serveVersionTwo.
    delete nginx;
    nginx = nullptr;
    delete sandbox;
    sandbox = nullptr;
}

// Version 2 on a mirror (or an empty mirror, whose every answer is a 404).
void TestDowngradeRun::serveVersionTwo(bool withRelease)
{
    const QString mirror = sandbox->filePath("mirror");
    QVERIFY(QDir().mkpath(mirror));
    // Without a release the mirror directory stays empty, so every request gets a 404 and the run
    // cannot finish; the failing rows of onlySuccessChangesTheRecord rely on this.
    if (withRelease) {
        ReleaseBuilder release(mirror, 2);
        release.addFile("client", "cv3client", "client 2\n");
        QVERIFY(release.write());
    }
    nginx = new NginxServer;
    QVERIFY2(nginx->start(mirror, 1, "access_log " + accessLog + ";"), qPrintable(nginx->errorLog()));
    QVERIFY(MirrorsIni::writeHttp(sandbox->installDir() + "/mirrors.ini", { nginx->url(0) }));
}

void TestDowngradeRun::recordInstalled(int version, UpdateChannel channel)
{
    InstalledRelease installed;
    installed.type = type;
    installed.version = version;
    installed.channel = channel;
    QVERIFY(installed.write());
}

InstalledRelease TestDowngradeRun::recorded()
{
    InstalledRelease installed;
    // Starts at -1 so that, unless read fills it in, a missing record matches none of the versions
    // the tests expect.
    installed.version = -1;
    InstalledRelease::read(&installed);
    return installed;
}

void TestDowngradeRun::olderReleaseIsRefusedBeforeAnyRequest()
{
    serveVersionTwo(true);
    // The record says 3 on the stable channel, so a run for version 2 is a downgrade that is
    // neither named nor explained by a channel change.
    recordInstalled(3, StableChannel);
    // Kept byte for byte so the refusal can be shown to write nothing to the settings file.
    const QByteArray settingsBefore = TestFiles::readFile(UpdateIniData::filename());

    EngineRun run(2);
    // The refusal comes from initialize, so the update never starts and the engine is not busy
    // afterwards.
    QVERIFY(!run.initialize());
    const QString refusal = "fatal:Version 2 of client_linux_amd64 is older than the installed version 3: it is not "
                            "installed, nothing was downloaded. To go back to version 2 on purpose, name it on the "
                            "command line (update client_linux_amd64 2).";
    QVERIFY2(run.events().contains(refusal), qPrintable(run.log()));
    QVERIFY(!run.engine().busy());
    // Nothing written, nothing fetched: no session record, no temporary directory, no request.
    QCOMPARE(TestFiles::readFile(UpdateIniData::filename()), settingsBefore);
    // Hidden entries count too, so a session directory of any kind left in the temporary directory
    // fails this check.
    QCOMPARE(QDir(sandbox->tempDir()).entryList({ "corvela_temp_*" }, QDir::AllEntries | QDir::Hidden), QStringList());
    QCOMPARE(AccessLog::requests(accessLog), QStringList());
    QCOMPARE(TestFiles::readFile(sandbox->installDir() + "/cv3client"), QByteArray("client 3\n"));
}

void TestDowngradeRun::olderReleaseInstallsWhenAsked_data()
{
    QTest::addColumn<bool>("named");
    // The channel is carried as an int and cast back to UpdateChannel when the record is written.
    QTest::addColumn<int>("installedChannel");
    QTest::addColumn<QString>("reason");
    // There are two ways a downgrade is allowed. In the first, the version is named and the
    // recorded channel is stable, as the run's is. In the second, it is not named, but the record
    // says beta while the run is on stable, as the reason text says.
    QTest::newRow("named on the command line") << true << int(StableChannel)
                                               << "Installing version 2 of client_linux_amd64, older than the "
                                                  "installed version 3, because the command line names it";
    QTest::newRow("channel changed") << false << int(BetaChannel)
                                     << "Installing version 2 of client_linux_amd64, older than the installed "
                                        "version 3, because the channel changed from beta to stable since it was "
                                        "installed";
}

void TestDowngradeRun::olderReleaseInstallsWhenAsked()
{
    QFETCH(bool, named);
    QFETCH(int, installedChannel);
    QFETCH(QString, reason);
    serveVersionTwo(true);
    recordInstalled(3, UpdateChannel(installedChannel));

    EngineRun run(2);
    // versionNamed marks the version as given on the command line; false leaves the channel change
    // as the only reason to go back.
    run.configuration().versionNamed = named;
    QVERIFY2(run.start(), qPrintable(run.log()));
    QVERIFY(run.waitForEnd(60000));
    QVERIFY2(run.finished(), qPrintable(run.log()));
    // Said once, before the run begins.
    QCOMPARE(run.messages().count(reason), 1);
    // indexOf gives -1 for a missing line, but the count check above already requires the reason
    // exactly once.
    QVERIFY(run.messages().indexOf(reason) < run.messages().indexOf("Starting update process"));
    QCOMPARE(TestFiles::readFile(sandbox->installDir() + "/cv3client"), QByteArray("client 2\n"));
    // After success the record follows the run: this type, version 2 and the stable channel,
    // whatever channel was recorded before.
    const InstalledRelease now = recorded();
    QCOMPARE(now.type, type);
    QCOMPARE(now.version, 2);
    QCOMPARE(now.channel, StableChannel);
}

void TestDowngradeRun::onlySuccessChangesTheRecord_data()
{
    QTest::addColumn<bool>("hadRecord");
    QTest::addColumn<bool>("served");
    // Version 1 on beta is older than 2, so no row is a downgrade; served false leaves the mirror
    // empty and the run fails.
    QTest::newRow("no record, success") << false << true;
    QTest::newRow("record, success") << true << true;
    QTest::newRow("no record, failure") << false << false;
    QTest::newRow("record, failure") << true << false;
}

void TestDowngradeRun::onlySuccessChangesTheRecord()
{
    QFETCH(bool, hadRecord);
    QFETCH(bool, served);
    serveVersionTwo(served);
    if (hadRecord)
        recordInstalled(1, BetaChannel);

    EngineRun run(2);
    QVERIFY2(run.start(), qPrintable(run.log()));
    QVERIFY(run.waitForEnd(60000));
    QCOMPARE(run.finished(), served);
    // Not older than anything: nothing said about it.
    for (const QString& line : run.messages())
        QVERIFY2(!line.contains("older than the installed version"), qPrintable(line));

    const InstalledRelease now = recorded();
    if (served) {
        QCOMPARE(now.type, type);
        QCOMPARE(now.version, 2);
        QCOMPARE(now.channel, StableChannel);
    } else if (hadRecord) {
        QCOMPARE(now.version, 1);
        QCOMPARE(now.channel, BetaChannel);
    } else {
        InstalledRelease none;
        QVERIFY(!InstalledRelease::read(&none));
    }
}

QTEST_GUILESS_MAIN(TestDowngradeRun)
#include "tst_downgraderun.moc"
