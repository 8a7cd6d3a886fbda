/*
 * Runs whole updates through UpdateEngine, wrapped by EngineRun, against releases that
 * ReleaseBuilder writes into a mirror directory and that nginx or FaultHttpServer serves on
 * loopback. Each test lays down an installation, builds a release, points mirrors.ini at the
 * servers, then runs the engine and checks its events, messages, progress and the files left
 * behind. init and cleanup create and delete a fresh InstallSandbox around every test function, so
 * install, mirror and systemTemp are valid only between those two calls.
 */
#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "app/updateinidata.h"
#include "engine/updateengine.h"
#include "support/enginerun.h"
#include "support/faulthttpserver.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

using TestFiles::pattern;
using TestFiles::readFile;

// Whole update runs through the engine, without a window, against real mirrors on loopback and
// real installation directories.
class TestFullRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void successfulRunInstallsRelease_data();
    void successfulRunInstallsRelease();
    void missingProductIniTouchesNothing();
    void cancelDuringDownloadKeepsSessionForNextRun();
    void failedReplacementRestoresInstallation();
    void downloadsGoThroughProxy();
    void tickSpeedIsBytesOfAllTransfersInThatTick();

private:
    void makeInstallation();
    void buildRelease(ReleaseBuilder& release);
    void verifyInstalled(const ReleaseBuilder& release);

    // Owned by the test object and replaced for each test function; the path fields below all
    // point inside it.
    InstallSandbox* sandbox = nullptr;
    QString install;
    QString mirror;
    QString systemTemp;
};

void TestFullRun::init()
{
    // A new sandbox per test function, so no test sees files or a session record left by another.
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    systemTemp = sandbox->tempDir();
    // The mirror directory must exist even when no release is written into it, as in the missing
    // product ini case where nginx serves it empty.
    QDir().mkpath(mirror);
}

void TestFullRun::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

// The installation before the update: files the release replaces, one it keeps, one it
// deletes, a set-aside copy left by an earlier run, and the updater itself (a special file).
void TestFullRun::makeInstallation()
{
    // obsolete.txt is the target of the release's delete line, and _old_cv3client_linux_amd64
    // already has the set-aside name that replacing the client needs, so a run has to clear it
    // first.
    QVERIFY(TestFiles::writeFiles(install, { { "cv3client_linux_amd64", "old client" },
                                              { "readme.txt", "unchanged readme\n" },
                                              { "bin/data.bin", "old data" },
                                              { "update", "old updater" },
                                              { "obsolete.txt", "to be deleted" },
                                              { "_old_cv3client_linux_amd64", "left over from an earlier run" } }));
}

// Mixes plain files, compressed files with an unpacked target, a file identical to the installed
// one, new nested directories and a delete line, so one run exercises every kind of release entry.
void TestFullRun::buildRelease(ReleaseBuilder& release)
{
    release.addFile("client", "cv3client_linux_amd64", pattern(70000, 'c'));
    release.addFile("client", "readme.txt", "unchanged readme\n");
    release.addFile("client", "update", pattern(5000, 'u'));
    release.addFile("client", "lib/libvoice.so.4", pattern(120000, 'v'));
    release.addFile("client", "sounds/effects/ring.wav", pattern(33333, 'r'));
    release.addCompressed("client", "bin/data.bin.gz", QByteArray(200000, 'd') + pattern(1000, 'x'), "bin/data.bin");
    release.addCompressed("client", "docs/manual.txt.gz", QByteArray("manual\n").repeated(500), "docs/manual.txt");
    release.addDelete("obsolete.txt");
    QVERIFY(release.write());
}

void TestFullRun::verifyInstalled(const ReleaseBuilder& release)
{
    // installedFiles maps each relative path to the bytes it must hold after the update; the path
    // is the failure message, so a failure names the file.
    const QMap<QString, QByteArray> files = release.installedFiles();
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY2(readFile(install + "/" + it.key()) == it.value(), qPrintable(it.key()));
    for (const QString& gone : release.deletedPaths())
        QVERIFY2(!QFileInfo::exists(install + "/" + gone), qPrintable(gone));
}

void TestFullRun::successfulRunInstallsRelease_data()
{
    QTest::addColumn<bool>("manyFiles");
    QTest::newRow("files of every kind") << false;
    // Removed over turns of the event loop: all gone before the finish is reported.
    QTest::newRow("many downloads in nested directories") << true;
}

void TestFullRun::successfulRunInstallsRelease()
{
    QFETCH(bool, manyFiles);
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    if (manyFiles) {
        for (int i = 0; i < 90; ++i)
            release.addFile("client", QStringLiteral("pack%1/sub/file%2.dat").arg(i % 3).arg(i), pattern(1000 + i, 'p'));
        QVERIFY(release.write());
    } else {
        buildRelease(release);
    }
    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 2), qPrintable(nginx.errorLog()));
    // Both URLs from nginx go into mirrors.ini, which the run reads from the installation
    // directory.
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0), nginx.url(1) }));

    EngineRun run;
    QVERIFY(run.initialize());
    // The session directory exists after initialize, before any download starts.
    const QString tempDir = run.configuration().tempDir;
    QVERIFY(QFileInfo(tempDir).isDir());
    bool tempDirGoneAtFinish = false;
    bool recordGoneAtFinish = false;
    // Captures by reference and checks at the moment updateFinished is emitted, so the temporary
    // directory and the session record must already be gone when the finish is reported, not
    // removed afterwards.
    connect(&run.engine(), &UpdateEngine::updateFinished, this, [&]() {
        tempDirGoneAtFinish = !QFileInfo::exists(tempDir);
        recordGoneAtFinish = !UpdateIniData::get(nullptr, nullptr, nullptr);
    });
    QVERIFY(run.startUpdate());
    QVERIFY(run.engine().busy());
    QVERIFY(run.waitForEnd(60000));
    QVERIFY2(run.finished(), qPrintable(run.log()));
    QVERIFY(!run.engine().busy());
    QVERIFY(tempDirGoneAtFinish);
    QVERIFY(recordGoneAtFinish);

    QCOMPARE(run.messages().first(), QStringLiteral("Starting update process"));
    // The final five events in order: the two cleanup messages, the success message, a zeroed
    // download report, and then the finish itself.
    const QStringList tail = run.events().mid(run.events().size() - 5);
    QCOMPARE(tail, (QStringList { "message:Remove temporary files...", "message:Temporary files removed.",
                                  "message:Update successfully finished", "download:0,0,0,0", "finished" }));
    QVERIFY(!run.events().join("\n").contains("error:"));
    QVERIFY(!run.progress().isEmpty());
    // The progress reported last is exactly 1.0.
    QVERIFY(qFuzzyCompare(run.progress().last(), 1.0));

    verifyInstalled(release);
    QCOMPARE(readFile(install + "/readme.txt"), QByteArray("unchanged readme\n"));
    if (!manyFiles) {
        QVERIFY(!QFileInfo::exists(install + "/_old_cv3client_linux_amd64"));
        QVERIFY(!QFileInfo::exists(install + "/bin/_old_data.bin"));
        // The previous updater may still be running: its copy goes at the next start.
        QCOMPARE(readFile(install + "/_old_update"), QByteArray("old updater"));
    }
    QVERIFY(!QFileInfo::exists(tempDir));
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    // The parent of the session directory is the system's, and stays.
    QVERIFY(QFileInfo(tempDir).dir().exists());
}

void TestFullRun::missingProductIniTouchesNothing()
{
    makeInstallation();
    const QMap<QString, QString> before = TreeSnapshot::of(install);
    NginxServer nginx; // serves an empty tree: every request is a 404
    QVERIFY2(nginx.start(mirror, 2), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0), nginx.url(1) }));
    // The baseline is taken after mirrors.ini is written, because the test writes that file, not
    // the run.
    const QMap<QString, QString> withMirrors = TreeSnapshot::of(install);

    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd(60000));
    QVERIFY(run.canceled());
    QVERIFY(!run.messages().contains("User aborted update"));
    QVERIFY(run.messages().contains("There are no (more) known working mirrors available"));
    for (qreal p : run.progress())
        QVERIFY(p <= 0.1 + 1e-9);
    QCOMPARE(run.events().last(), QStringLiteral("canceled"));
    // The download report is zeroed just before canceled is reported.
    QCOMPARE(run.events().at(run.events().size() - 2), QStringLiteral("download:0,0,0,0"));

    QMap<QString, QString> after = TreeSnapshot::of(install);
    // update.ini is left out on both sides because the run writes its session record there, and
    // that record is kept.
    after.remove("update.ini");
    QMap<QString, QString> expected = withMirrors;
    expected.remove("update.ini");
    QCOMPARE(after, expected);
    Q_UNUSED(before);
    // The session stays for the next run.
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr));
    QVERIFY(QFileInfo(run.configuration().tempDir).isDir());
}

void TestFullRun::cancelDuringDownloadKeepsSessionForNextRun()
{
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    buildRelease(release);
    const QMap<QString, QByteArray> served = release.servedFiles();
    const QString slowPath = "/2/client/lib/libvoice.so.4";

    FaultHttpServer server;
    QVERIFY(server.listen());
    for (auto it = served.begin(); it != served.end(); ++it)
        server.setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));
    // One file stalls half-way, so the run is still downloading when the user cancels.
    server.setReply(slowPath, FaultHttpServer::Reply::stall(served.value(slowPath), 1000));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { server.url() }));
    const QMap<QString, QString> before = TreeSnapshot::of(install);

    QString firstTempDir;
    {
        EngineRun run;
        // Taken before initialize and read afterwards, so the tests see the values initialize
        // fills in; the pointer is valid only while this run lives.
        const Configuration* config = &run.configuration();
        QVERIFY(run.initialize());
        firstTempDir = config->tempDir;
        QVERIFY(run.startUpdate());
        // Every other file has arrived completely before the cancel.
        QTRY_VERIFY_WITH_TIMEOUT(server.stalledCount() == 1, 30000);
        // Every served path has been requested exactly as often as there are served files, the
        // stalled one included.
        QTRY_VERIFY_WITH_TIMEOUT(server.totalRequests() == served.size(), 30000);
        // Downloads land in the session directory, not the installation, until the replacement
        // starts.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(config->tempDir + "/sounds/effects/ring.wav"),
                                  served.value("/2/client/sounds/effects/ring.wav"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(config->tempDir + "/cv3client_linux_amd64"),
                                  served.value("/2/client/cv3client_linux_amd64"), 30000);
        // The cancel comes while one transfer is still stalled half-way.
        run.engine().cancelUpdate();
        QVERIFY(run.waitForEnd(30000));
        QVERIFY(run.canceled());
        QCOMPARE(run.messages().count("User aborted update"), 1);
        for (qreal p : run.progress())
            QVERIFY(p <= 0.55 + 1e-9); // the replacement never started
        // The installed client and data file are unchanged, because the replacement never began.
        QCOMPARE(TreeSnapshot::of(install).value("cv3client_linux_amd64"), before.value("cv3client_linux_amd64"));
        QCOMPARE(TreeSnapshot::of(install).value("bin/data.bin"), before.value("bin/data.bin"));
        QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr));
        QVERIFY(QFileInfo(config->tempDir).isDir());
    }

    // The next run of the same version resumes and fetches only what had not arrived.
    const int clientRequests = server.requestCount("/2/client/cv3client_linux_amd64");
    // A new request for the slow file now gets it whole, and resumeStalled releases the connection
    // held by the first run.
    server.setReply(slowPath, FaultHttpServer::Reply::ok(served.value(slowPath)));
    server.resumeStalled();
    EngineRun run;
    QVERIFY(run.initialize());
    // The second run finds the session of version 2 and reuses the same session directory.
    QCOMPARE(run.messages().first(), QStringLiteral("Previous update session for v. 2 found"));
    QCOMPARE(run.configuration().tempDir, firstTempDir);
    QVERIFY(run.startUpdate());
    QVERIFY(run.waitForEnd(60000));
    QVERIFY2(run.finished(), qPrintable(run.log()));
    // The client is not fetched again, and ring.wav has been fetched only once over both runs.
    QCOMPARE(server.requestCount("/2/client/cv3client_linux_amd64"), clientRequests);
    QCOMPARE(server.requestCount("/2/client/sounds/effects/ring.wav"), 1);
    // At least two requests: the stalled one from the first run and a new one from the resumed
    // run.
    QVERIFY(server.requestCount(slowPath) >= 2);
    verifyInstalled(release);
}

void TestFullRun::failedReplacementRestoresInstallation()
{
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "cv3client_linux_amd64", pattern(70000, 'c'));
    release.addFile("client", "lib/libvoice.so.4", pattern(120000, 'v'));
    release.addFile("client", "update", pattern(5000, 'u'));
    // Unpacks to content whose digest is not the one the release states.
    release.addCompressed("client", "bin/data.bin.gz", QByteArray(50000, 'd'), "bin/data.bin",
                          QStringLiteral("0123456789abcdef0123456789abcdef"));
    release.addDelete("obsolete.txt");
    QVERIFY(release.write());
    NginxServer nginx;
    // A single mirror, so the failure cannot be retried on another one.
    QVERIFY2(nginx.start(mirror, 1), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0) }));
    QMap<QString, QString> before = TreeSnapshot::of(install);

    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd(60000));
    // The run ends canceled without any user abort, so the cancel comes from the failed check.
    QVERIFY(run.canceled());
    QVERIFY(!run.messages().contains("User aborted update"));

    QMap<QString, QString> after = TreeSnapshot::of(install);
    after.remove("update.ini");
    before.remove("update.ini");
    // A set-aside copy left by an earlier run is garbage and goes before its name is reused.
    before.remove("_old_cv3client_linux_amd64");
    // Everything else is byte-identical: files replaced before the failure are restored and
    // obsolete.txt is still present.
    QCOMPARE(after, before);
}

void TestFullRun::downloadsGoThroughProxy()
{
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    buildRelease(release);
    // Nothing listens at the mirror's own address: only the proxy can answer.
    const QString mirrorBase = "http://127.0.0.1:9";
    FaultHttpServer proxy;
    QVERIFY(proxy.listen());
    const QMap<QString, QByteArray> served = release.servedFiles();
    for (auto it = served.begin(); it != served.end(); ++it)
        proxy.setReply(mirrorBase + it.key(), FaultHttpServer::Reply::ok(it.value()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { mirrorBase + "/" }));
    {
        QSettings ini(install + "/update.ini", QSettings::IniFormat);
        // The QSettings object is destroyed at the end of this block, which writes the proxy
        // setting to update.ini before the run reads it.
        ini.setValue("update/proxy", proxy.url());
    }

    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd(60000));
    QVERIFY2(run.finished(), qPrintable(run.log()));
    // The product ini went through the proxy exactly once, under the mirror's full URL.
    QCOMPARE(proxy.requestCount(mirrorBase + "/2/client_linux_amd64.ini"), 1);
    verifyInstalled(release);
}

void TestFullRun::tickSpeedIsBytesOfAllTransfersInThatTick()
{
    ReleaseBuilder release(mirror, 2);
    const QByteArray a = pattern(3000, 'a');
    const QByteArray b = pattern(5000, 'b');
    release.addFile("client", "a.bin", a);
    release.addFile("client", "b.bin", b);
    QVERIFY(release.write());
    const QMap<QString, QByteArray> served = release.servedFiles();
    FaultHttpServer server;
    QVERIFY(server.listen());
    for (auto it = served.begin(); it != served.end(); ++it)
        server.setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));
    // a.bin stalls after 300 of its 3000 bytes and b.bin after 500 of its 5000, so 800 bytes of
    // the two files arrive before both stall.
    server.setReply("/2/client/a.bin", FaultHttpServer::Reply::stall(a, 300));
    server.setReply("/2/client/b.bin", FaultHttpServer::Reply::stall(b, 500));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { server.url() }));

    EngineRun run;
    // Ticks then happen only when the test calls tick, so each tick's figures cover a span the
    // test controls.
    run.tickByHand();
    QVERIFY(run.start());

    // Before any download: no transfer, no speed.
    QVERIFY(run.tick());
    // In a tick row, index 2 is the speed the tests check; before any transfer it and index 3 are
    // zero.
    QCOMPARE(run.ticks().last().at(2), quint64(0));
    QCOMPARE(run.ticks().last().at(3), quint64(0));

    QTRY_VERIFY_WITH_TIMEOUT(server.stalledCount() == 2, 30000);
    // Every tick's speed is what arrived since the previous one, over all transfers: the product
    // ini and its signature, then both files up to where they stall.
    const quint64 signedFiles = quint64(served.value("/2/client_linux_amd64.ini").size()
                                        + served.value("/2/client_linux_amd64.ini.sig").size());
    quint64 speedSum = 0;
    bool ticked = true;
    // Each evaluation ticks once and adds that tick's speed; it stops when a tick fails or the sum
    // reaches the 800 stalled bytes plus the product ini and its signature.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            ticked = run.tick();
            speedSum += run.ticks().last().at(2);
            return !ticked || speedSum >= 800 + signedFiles;
        }(),
        10000);
    QVERIFY(ticked);
    // The sum must match exactly, so no byte is counted in two ticks and none is dropped between
    // them.
    QVERIFY2(speedSum == 800 + signedFiles, qPrintable(QStringLiteral("speed sum %1, last tick %2/%3")
                                            .arg(speedSum).arg(run.ticks().last().at(0)).arg(run.ticks().last().at(1))));
    const QList<quint64> last = run.ticks().last();
    // Received bytes are the 800 stalled bytes plus the signed files, and the total is 3000 + 5000
    // = 8000 plus the signed files.
    QCOMPARE(last.at(0), 800 + signedFiles);
    QCOMPARE(last.at(1), 8000 + signedFiles);
    QCOMPARE(last.at(3), quint64(1));
    // With nothing new since the previous tick, the speed is zero again.
    QVERIFY(run.tick());
    QCOMPARE(run.ticks().last().at(2), quint64(0));

    server.resumeStalled();
    QVERIFY(run.waitForEnd(30000));
    QVERIFY2(run.finished(), qPrintable(run.log()));
    // After the finish, the last tick row is all zero.
    QCOMPARE(run.ticks().last(), (QList<quint64> { 0, 0, 0, 0 }));
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestFullRun)
#include "tst_fullrun.moc"
