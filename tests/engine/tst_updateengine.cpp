/*
 * Tests the update engine outside a download run. It covers how the proxy setting in update.ini
 * becomes the network manager's proxy or a configuration error, and how initialize() picks its
 * session directory from the record read through UpdateIniData: it resumes it, empties it, or
 * starts fresh. It also checks what cleanup() and removeOldFiles() delete, and that late results
 * from the durable queue for an earlier run leave a later run alone. init() builds an
 * InstallSandbox for each case, whose directories the cases read through install and systemTemp.
 * Most cases write mirrors.ini first, because initialize() fails without it.
 */
#include <QtTest>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "app/configuration.h"
#include "app/updateinidata.h"
#include "engine/maintaskspecification.h"
#include "engine/updateengine.h"
#include "support/durablequeuegate.h"
#include "support/enginerun.h"
#include "support/faulthttpserver.h"
#include "support/fsyncfaults.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/releasebuilder.h"
#include "support/spytexts.h"
#include "support/testfiles.h"

// The engine outside a run: construction, initialisation with session recovery, cleanup.
// Each case gets an installation directory and a system temporary directory of its own.
class TestUpdateEngine : public QObject
{
    Q_OBJECT

private slots:
    // Gives every case a new sandbox, so no session record, mirrors.ini or update.ini key carries
    // over from the case before.
    void init();
    void cleanup();

    void proxy_data();
    void proxy();
    void invalidProxyReachesWindowFromEventLoop_data();
    void invalidProxyReachesWindowFromEventLoop();

    void missingMirrorsIniIsFatal_data();
    void missingMirrorsIniIsFatal();
    void initializeRecordsSessionAndIsBusy();
    void sameVersionResumesDirectory();
    void otherVersionIsCleanedUp();
    void vanishedDirectoryStartsFreshSilently();
    void untrustedRecordIsIgnored_data();
    void untrustedRecordIsIgnored();
    void alphaWithoutMirrorFails();

    void cleanupWithoutRecordStillReports();
    void cleanupRemovesRecordAndDirectory();
    void cleanupLeavesDirectoryOthersMayWriteTo();
    void cancelOutsideRunChangesNothing();

    void removeOldFilesRemovesOnlyPrefixedSpecialFiles();
    void removeOldFilesIgnoresMissingDirectory();

    void lateSessionRecordFlushOfAnEarlierRunIsIgnored();
    void lateJournalDiscardOfAFinishedRunIsIgnored();

private:
    void writeMirrors();

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString systemTemp;
};

void TestUpdateEngine::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    systemTemp = sandbox->tempDir();
}

void TestUpdateEngine::cleanup()
{
    // Drops this case's sandbox, and the null keeps a stray second delete harmless.
    delete sandbox;
    sandbox = nullptr;
}

// A single HTTP mirror on loopback is enough for initialize() to pass its mirrors check;
// missingMirrorsIniIsFatal shows what happens without the file.
void TestUpdateEngine::writeMirrors()
{
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { "http://127.0.0.1:9/" }));
}

// Each row gives the proxy setting, the expected proxy type, the host and the port. A setting
// without a port is expected to get port 3128, as the "without port" and "address alone" rows
// show.
void TestUpdateEngine::proxy_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");

    QTest::newRow("none") << QString() << int(QNetworkProxy::NoProxy) << QString() << 0;
    QTest::newRow("with port") << "http://127.0.0.1:8080" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << 8080;
    QTest::newRow("without port") << "http://proxy.local" << int(QNetworkProxy::HttpProxy) << "proxy.local" << 3128;
    // User name and password in the URL are expected to be dropped, and proxy() checks that both
    // stay empty.
    QTest::newRow("credentials ignored") << "http://u:p@127.0.0.1:81" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << 81;
    // What users type: no scheme means HTTP.
    QTest::newRow("name and port") << "localhost:8080" << int(QNetworkProxy::HttpProxy) << "localhost" << 8080;
    QTest::newRow("address and port") << "127.0.0.1:8080" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << 8080;
    QTest::newRow("address alone") << "127.0.0.1" << int(QNetworkProxy::HttpProxy) << "127.0.0.1" << 3128;
    // The brackets around an IPv6 address are expected to be stripped from the host name.
    QTest::newRow("IPv6 and port") << "[::1]:8080" << int(QNetworkProxy::HttpProxy) << "::1" << 8080;
    // The scheme is matched without regard to case, and a lone trailing slash is not a path,
    // unlike the "/proxy" row of the invalid settings.
    QTest::newRow("scheme in capitals, slash") << "HTTP://127.0.0.1:8080/" << int(QNetworkProxy::HttpProxy) << "127.0.0.1"
                                               << 8080;
}

void TestUpdateEngine::proxy()
{
    QFETCH(QString, setting);
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    // The "none" row writes no key at all, so it tests an absent setting rather than an empty
    // value.
    if (!setting.isEmpty()) {
        QSettings ini(install + "/update.ini", QSettings::IniFormat);
        ini.setValue("update/proxy", setting);
    }
    Configuration config;
    UpdateEngine engine(config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    const QNetworkProxy proxy = engine.network()->proxy();
    QCOMPARE(int(proxy.type()), type);
    if (type == QNetworkProxy::HttpProxy) {
        QCOMPARE(proxy.hostName(), host);
        QCOMPARE(int(proxy.port()), port);
        QVERIFY(proxy.user().isEmpty());
        QVERIFY(proxy.password().isEmpty());
    }
    // Lets any queued error arrive, so a fatal count of zero means none was posted, not merely
    // that none was delivered yet.
    QCoreApplication::processEvents();
    QCOMPARE(fatal.count(), 0);
    // No streams key was written, so the configuration keeps its six download streams whatever the
    // proxy row was.
    QCOMPARE(config.downloadStreams, 6);
}

void TestUpdateEngine::invalidProxyReachesWindowFromEventLoop_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a URL") << "http://[::1" << "not a URL";
    // Port 99999 is out of range and is reported as not a URL, while port 0 parses and gets a
    // reason of its own.
    QTest::newRow("bad port") << "127.0.0.1:99999" << "not a URL";
    QTest::newRow("port not a number") << "localhost:http" << "not a URL";
    QTest::newRow("port 0") << "127.0.0.1:0" << "port 0";
    QTest::newRow("SOCKS") << "socks5://127.0.0.1:1080" << "only http:// proxies are supported";
    QTest::newRow("HTTPS") << "https://127.0.0.1:3128" << "only http:// proxies are supported";
    QTest::newRow("no host") << "http://:8080" << "no host name";
    QTest::newRow("path") << "http://127.0.0.1:8080/proxy" << "a proxy has no path";
}

void TestUpdateEngine::invalidProxyReachesWindowFromEventLoop()
{
    QFETCH(QString, setting);
    QFETCH(QString, reason);
    {
        QSettings ini(install + "/update.ini", QSettings::IniFormat);
        ini.setValue("update/proxy", setting);
    }
    Configuration config;
    UpdateEngine engine(config, nullptr);
    // Connected only after construction, as the window does. A configuration error, not a fatal
    // one of a run: the window ends the program with status 1 for it.
    QSignalSpy configurationError(&engine, &UpdateEngine::configurationError);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    // An unusable setting leaves the manager at DefaultProxy, unlike the NoProxy that an absent
    // setting gives.
    QCOMPARE(engine.network()->proxy().type(), QNetworkProxy::DefaultProxy);
    // The error comes only once the event loop runs, so the wait is needed, and it comes exactly
    // once.
    QTRY_COMPARE(configurationError.count(), 1);
    QCOMPARE(texts(configurationError),
             QStringList { QStringLiteral("'%1' is not a usable proxy setting: %2").arg(setting, reason) });
    QCOMPARE(fatal.count(), 0);
}

void TestUpdateEngine::missingMirrorsIniIsFatal_data()
{
    QTest::addColumn<bool>("alpha");
    QTest::newRow("stable") << false;
    QTest::newRow("alpha") << true;
}

void TestUpdateEngine::missingMirrorsIniIsFatal()
{
    QFETCH(bool, alpha);
    // Only the alpha row names an alpha channel. Both rows must fail with the same message.
    if (alpha) {
        QSettings ini(install + "/update.ini", QSettings::IniFormat);
        ini.setValue("Channel/alpha", "http://127.0.0.1:9/");
    }
    Configuration config;
    config.getUpdateChannel();
    // Sets the client the engine serves. The other cases read version 3 and type
    // client_linux_amd64 back from the session record it leads to.
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    QVERIFY(!engine.initialize());
    QCOMPARE(texts(fatal), QStringList { "mirrors.ini is missing, cannot proceed." });
    QVERIFY(!engine.busy());
    // Null for every output only asks whether a record exists: a failed initialize must have
    // written none.
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
}

void TestUpdateEngine::initializeRecordsSessionAndIsBusy()
{
    writeMirrors();
    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QVERIFY(!engine.busy());
    // Before initialize() the engine is not busy. Afterwards it is Ready and busy until reset().
    QVERIFY(engine.initialize());
    QVERIFY(engine.busy());
    QCOMPARE(engine.engineState(), UpdateEngine::Ready);
    // With no earlier record, the fresh session directory gets number 0 inside the system
    // temporary directory.
    QCOMPARE(config.tempDir, systemTemp + "/corvela_temp_0");
    int version = 0;
    QString type;
    QString dir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir));
    QCOMPARE(version, 3);
    QCOMPARE(type, QStringLiteral("client_linux_amd64"));
    // The record stores the very directory that became config.tempDir, so a later start can find
    // it.
    QCOMPARE(dir, config.tempDir);
    engine.reset();
    QVERIFY(!engine.busy());
}

void TestUpdateEngine::sameVersionResumesDirectory()
{
    writeMirrors();
    // The session directory deliberately has number 7, so resuming it can be told apart from a
    // fresh start, which would take number 0.
    const QString previous = systemTemp + "/corvela_temp_7";
    QVERIFY(QDir().mkpath(previous));
    UpdateIniData::modify(3, previous, "client_linux_amd64");

    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(texts(log), QStringList { "Previous update session for v. 3 found" });
    // A record of the same version whose directory exists is taken over as it stands, with one
    // message and no renumbering.
    QCOMPARE(config.tempDir, previous);
}

void TestUpdateEngine::otherVersionIsCleanedUp()
{
    writeMirrors();
    const QString previous = systemTemp + "/corvela_temp_4";
    // The nested leftover file shows that the old directory is removed with everything in it, not
    // just when it is empty.
    QVERIFY(QDir().mkpath(previous + "/sub/deeper"));
    QFile leftover(previous + "/sub/deeper/file.bin");
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    UpdateIniData::modify(2, previous, "client_linux_amd64");

    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    // A record of version 2, against client version 3, is reported with its version and directory,
    // then removed.
    QCOMPARE(texts(log), (QStringList { "Cleanup previous session (v. 2, " + previous + ") files...", "Ok" }));
    QVERIFY(!QFileInfo::exists(previous));
    int version = 0;
    QString dir;
    QVERIFY(UpdateIniData::get(&version, nullptr, &dir));
    QCOMPARE(version, 3);
    QCOMPARE(dir, config.tempDir);
    // The record is rewritten for version 3 with a new directory, never the one just removed.
    QVERIFY(config.tempDir != previous);
}

void TestUpdateEngine::vanishedDirectoryStartsFreshSilently()
{
    writeMirrors();
    // The recorded directory does not exist. initialize() then starts at number 0 with no message
    // and replaces the record.
    UpdateIniData::modify(3, systemTemp + "/corvela_temp_9", "client_linux_amd64");
    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(log.count(), 0);
    QCOMPARE(config.tempDir, systemTemp + "/corvela_temp_0");
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir));
    QCOMPARE(dir, config.tempDir);
}

void TestUpdateEngine::untrustedRecordIsIgnored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("recordedVersion");
    QTest::newRow("plain file, same version") << "file" << 3;
    QTest::newRow("plain file, other version") << "file" << 2;
    QTest::newRow("symbolic link, same version") << "link" << 3;
    QTest::newRow("symbolic link, other version") << "link" << 2;
    QTest::newRow("foreign owner, same version") << "foreign" << 3;
    QTest::newRow("foreign owner, other version") << "foreign" << 2;
    // Our own directories that no run of ours made: emptying them would destroy the user's data.
    QTest::newRow("own directory of another name, same version") << "own" << 3;
    QTest::newRow("own directory of another name, other version") << "own" << 2;
    QTest::newRow("session name outside the temporary directory, same version") << "elsewhere" << 3;
    QTest::newRow("session name outside the temporary directory, other version") << "elsewhere" << 2;
    // A session's name in the temporary directory, but another user's directory, or one that
    // others may write to: they could have put files there or swap them before they are installed.
    QTest::newRow("another user's session directory, same version") << "foreignsession" << 3;
    QTest::newRow("another user's session directory, other version") << "foreignsession" << 2;
    QTest::newRow("session directory others may write to, same version") << "shared" << 3;
    QTest::newRow("session directory others may write to, other version") << "shared" << 2;
    // Only the same-version row exists for a group-writable directory.
    QTest::newRow("session directory its group may write to, same version") << "groupwritable" << 3;
}

void TestUpdateEngine::untrustedRecordIsIgnored()
{
    QFETCH(QString, kind);
    QFETCH(int, recordedVersion);
    writeMirrors();

    // What the record points at, and something of value behind it that must survive.
    const QString precious = sandbox->filePath("precious");
    // These kinds carry a session-like name inside the temporary directory, so only their owner or
    // permissions can make them untrusted.
    const bool sessionName = kind == "foreignsession" || kind == "shared" || kind == "groupwritable";
    // "own" names the precious directory itself, and "elsewhere" puts a session-like name under
    // it. The session kinds use number 5 in the temporary directory, and the rest use the plain
    // name "recorded" there.
    const QString recorded = kind == "own" ? precious
        : kind == "elsewhere"              ? precious + "/corvela_temp_5"
        : sessionName                      ? systemTemp + "/corvela_temp_5"
                                           : systemTemp + "/recorded";
    QVERIFY(QDir().mkpath(precious));
    QFile keep(precious + "/keep.txt");
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.write("mine");
    keep.close();
    if (kind == "file") {
        QFile f(recorded);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a directory");
    } else if (kind == "link") {
        QVERIFY(QFile::link(precious, recorded));
    } else if (kind == "elsewhere") {
        QVERIFY(QDir().mkpath(recorded));
        QFile inside(recorded + "/keep.bin");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
    } else if (kind == "own") {
        // The record names the precious directory itself.
    } else if (kind == "shared" || kind == "groupwritable") {
        QVERIFY(QDir().mkpath(recorded));
        QFile inside(recorded + "/theirs.bin");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
        // 0777 lets anyone write, and 0770 lets the group write.
        QCOMPARE(::chmod(QFile::encodeName(recorded).constData(), kind == "shared" ? 0777 : 0770), 0);
    } else {
        QVERIFY(QDir().mkpath(recorded));
        QFile inside(recorded + "/theirs.bin");
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
        // Hands the directory to another user and group id, so the running user no longer owns it.
        QVERIFY(::chown(QFile::encodeName(recorded).constData(), 65534, 65534) == 0);
    }
    UpdateIniData::modify(recordedVersion, recorded, "client_linux_amd64");

    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    // Whatever the record pointed at, initialize() succeeds quietly with a fresh directory
    // numbered 0.
    QVERIFY(engine.initialize());
    QCOMPARE(log.count(), 0);
    QCOMPARE(config.tempDir, systemTemp + "/corvela_temp_0");
    QVERIFY(QFileInfo(config.tempDir).isDir());
    QVERIFY(QFileInfo::exists(precious + "/keep.txt"));
    // isSymLink covers the link kind, whose entry must survive even if exists() looks through it.
    QVERIFY(QFileInfo(recorded).exists() || QFileInfo(recorded).isSymLink());
    if (kind == "foreign" || sessionName)
        QVERIFY(QFileInfo::exists(recorded + "/theirs.bin"));
    if (kind == "elsewhere")
        QVERIFY(QFileInfo::exists(recorded + "/keep.bin"));
    QString dir;
    QVERIFY(UpdateIniData::get(nullptr, nullptr, &dir));
    QCOMPARE(dir, config.tempDir);
}

void TestUpdateEngine::alphaWithoutMirrorFails()
{
    writeMirrors();
    Configuration config;
    // The alpha channel is chosen here without any Channel/alpha key in update.ini. initialize()
    // then fails once and leaves the engine not busy.
    config.updateChannel = AlphaChannel;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy fatal(&engine, &UpdateEngine::fatalError);
    QVERIFY(!engine.initialize());
    QCOMPARE(fatal.count(), 1);
    QVERIFY(!engine.busy());
}

void TestUpdateEngine::cleanupWithoutRecordStillReports()
{
    Configuration config;
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    // With no record at all, cleanup() still reports both steps.
    engine.cleanup();
    QCOMPARE(texts(log), (QStringList { "Remove temporary files...", "Temporary files removed." }));
}

void TestUpdateEngine::cleanupRemovesRecordAndDirectory()
{
    const QString dir = systemTemp + "/corvela_temp_0";
    QVERIFY(QDir().mkpath(dir + "/a"));
    {
        QSettings ini(install + "/update.ini", QSettings::IniFormat);
        // An unrelated key in update.ini, which must survive the removal of the session record.
        ini.setValue("update/streams", 4);
    }
    UpdateIniData::modify(3, dir, "client_linux_amd64");
    Configuration config;
    UpdateEngine engine(config, nullptr);
    QSignalSpy log(&engine, &UpdateEngine::message);
    engine.cleanup();
    QCOMPARE(texts(log), (QStringList { "Remove temporary files...", "Temporary files removed." }));
    QVERIFY(!QFileInfo::exists(dir));
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    QSettings ini(install + "/update.ini", QSettings::IniFormat);
    // The record goes, but the file it lives in keeps its other keys.
    QCOMPARE(ini.value("update/streams").toInt(), 4);
}

// A session directory that others may write to may hold what they put there: emptying it is not
// ours to do. Only the record goes.
void TestUpdateEngine::cleanupLeavesDirectoryOthersMayWriteTo()
{
    const QString dir = systemTemp + "/corvela_temp_3";
    QVERIFY(QDir().mkpath(dir));
    QFile inside(dir + "/theirs.bin");
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    // World-writable, so cleanup() must keep theirs.bin and drop only the record.
    QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    UpdateIniData::modify(3, dir, "client_linux_amd64");
    Configuration config;
    UpdateEngine engine(config, nullptr);
    engine.cleanup();
    QVERIFY(QFileInfo::exists(dir + "/theirs.bin"));
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
}

void TestUpdateEngine::cancelOutsideRunChangesNothing()
{
    writeMirrors();
    Configuration config;
    EngineRun::configureClient(config, 3);
    UpdateEngine engine(config, nullptr);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QSignalSpy log(&engine, &UpdateEngine::message);
    // cancelUpdate() outside a run leaves the state as it was: Idle before initialize(), Ready and
    // still busy after it.
    engine.cancelUpdate();
    QCOMPARE(engine.engineState(), UpdateEngine::Idle);
    QVERIFY(engine.initialize());
    engine.cancelUpdate();
    QCOMPARE(engine.engineState(), UpdateEngine::Ready);
    QVERIFY(engine.busy());
    // Lets any queued updateCanceled or message arrive before both spies are checked for zero.
    QCoreApplication::processEvents();
    QCOMPARE(canceled.count(), 0);
    QCOMPARE(log.count(), 0);
}

void TestUpdateEngine::removeOldFilesRemovesOnlyPrefixedSpecialFiles()
{
    QTemporaryDir dir;
    // The kept names are ones without the _old_ prefix and _old_ names that are not special file
    // names. Only _old_ followed by a special file name is removed.
    const QStringList keep { "update", "_old_cv3client", "libQtCore.so.4", "_old_libqtcore.so.4" };
    for (const QString& name : keep)
        QVERIFY(TestFiles::writeFile(dir.filePath(name), "x"));
    for (const QString& name : Configuration::getSpecialFileNames())
        QVERIFY(TestFiles::writeFile(dir.filePath("_old_" + name), "x"));

    UpdateEngine::removeOldFiles(dir.path());

    // Both lists are sorted by name, so the comparison does not depend on the order in which the
    // directory lists its files.
    QStringList left = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QStringList expected = keep;
    expected.sort();
    QCOMPARE(left, expected);
}

void TestUpdateEngine::removeOldFilesIgnoresMissingDirectory()
{
    QTemporaryDir dir;
    // A directory that does not exist is neither an error nor created.
    UpdateEngine::removeOldFiles(dir.filePath("imageformats"));
    QVERIFY(QDir(dir.path()).isEmpty());
}

void TestUpdateEngine::lateSessionRecordFlushOfAnEarlierRunIsIgnored()
{
    // The first run's flush of the session record fails, but its result arrives only once the
    // engine has been reset and a second run, whose flush succeeds, has begun.
    writeMirrors();
    Configuration config;
    config.clientType = "client_linux_amd64";
    config.clientVersion = 3;
    UpdateEngine engine(config, nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    // Created before the first initialize(), whose flush of the session record it holds back until
    // opened.
    std::optional<DurableQueueGate> first(std::in_place);
    QVERIFY(engine.initialize());
    engine.reset();
    DurableQueueGate second;
    QVERIFY(engine.initialize());
    // The second run's flush is still held behind its gate, so the record is not yet durable.
    QVERIFY(!config.sessionRecordDurable);

    // The fault is armed only after both runs have queued their flushes, so only the first run's
    // flush, released next, meets it.
    FsyncFaults::failDirectory(QFileInfo(install).canonicalFilePath());
    first->open();
    // Reaching the second gate means the first run's failed result has already come back, so the
    // message check that follows is final.
    QVERIFY(second.waitReached());
    const int failures = FsyncFaults::failures();
    FsyncFaults::disarm();
    // At least one failure proves the first flush really did meet the armed fault.
    QVERIFY(failures > 0);
    for (const QString& text : texts(messages))
        QVERIFY2(!text.startsWith(QLatin1String("Could not save the session record")), qPrintable(text));

    second.open();
    // Only the second run's own result may set the flag. The failed first one must not clear it or
    // report.
    QTRY_VERIFY(config.sessionRecordDurable);
    for (const QString& text : texts(messages))
        QVERIFY2(!text.startsWith(QLatin1String("Could not save the session record")), qPrintable(text));
    engine.reset();
}

void TestUpdateEngine::lateJournalDiscardOfAFinishedRunIsIgnored()
{
    // A run finishes; before the discard of its journal comes back from the durable queue, the
    // engine is reset and a second run initialised. The late result must neither clean up after
    // the second run nor report it finished.
    QVERIFY(TestFiles::writeFiles(install, { { "cv3client_linux_amd64", "old client" } }));
    QTemporaryDir releaseRoot;
    QVERIFY(releaseRoot.isValid());
    // A release numbered 2 holding a 7000-byte client, served by the fault server under each of
    // its paths.
    ReleaseBuilder release(releaseRoot.path(), 2);
    release.addFile("client", "cv3client_linux_amd64", TestFiles::pattern(7000, 'c'));
    QVERIFY(release.write());
    FaultHttpServer mirror;
    QVERIFY(mirror.listen());
    const QMap<QString, QByteArray> served = release.servedFiles();
    for (auto it = served.begin(); it != served.end(); ++it)
        mirror.setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { mirror.url() }));

    EngineRun run;
    QSignalSpy finished(&run.engine(), &UpdateEngine::updateFinished);
    QVERIFY(run.start());
    // The run's main task. Its finished signal is the moment to reset and start again.
    auto* mainTask = run.engine().findChild<MainTaskSpecification*>();
    QVERIFY(mainTask);
    bool restarted = false;
    qsizetype messagesBefore = 0;
    // Heard after the engine's own handler, which has posted the discard; its result can only
    // come back once this handler has returned.
    connect(mainTask, &TaskSpecification::finished, this, [&] {
        run.engine().reset();
        restarted = run.engine().initialize();
        messagesBefore = run.messages().size();
    });
    // The run may also end canceled, which stops the wait early; the log then explains why.
    QTRY_VERIFY_WITH_TIMEOUT(restarted || run.canceled(), 30000);
    QVERIFY2(restarted, qPrintable(run.log()));
    DurableQueueGate after;
    // By the time the queue reaches this gate, the first run's late discard has come back and been
    // handled.
    QVERIFY(after.waitReached());

    // The second run must still be Ready and never finished, with no cleanup after the restart and
    // its directory still there.
    QCOMPARE(run.engine().engineState(), UpdateEngine::Ready);
    QCOMPARE(finished.count(), 0);
    QVERIFY2(!run.messages().mid(messagesBefore).contains(QStringLiteral("Remove temporary files...")),
             qPrintable(run.log()));
    QVERIFY(QFileInfo(run.configuration().tempDir).isDir());
    // The new client was installed, so the first run did finish before the reset.
    QCOMPARE(TestFiles::readFile(install + "/cv3client_linux_amd64"), TestFiles::pattern(7000, 'c'));
    run.engine().reset();
}

QTEST_GUILESS_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
