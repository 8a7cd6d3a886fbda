#include <QtTest>

#include <QProcess>
#include <QScopedPointer>
#include <QSettings>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/accesslog.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasetool.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/treesnapshot.h"
#include "support/udpresponder.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

// The real updater on a private X display brings an installation of version 1 to version 2 from
// releases that corvela-release made, served by one nginx on loopback that logs every request:
// with the release's binary deltas it fetches patches instead of whole files; without usable
// deltas (none, a badly signed index, the index of another version) it does exactly what it does
// for a release without them, its window's log one line apart.
class TestDeltaUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void patchesTurnVersionOneIntoVersionTwo();
    void unusableDeltasGiveTheRunWithoutThem();
    void patchLeftInTheSessionIsNotFetchedAgain();
    void installedFileCutShortDuringItsRebuild();

private:
    // A mirror root below mirrorRoot named variant, with releases 1 and 2 made by the tool.
    QString makeMirror(const QString& variant, const QStringList& extraForTwo = {});
    struct Outcome
    {
        QStringList requests; // URL paths below the variant, in order
        QStringList log;      // the window's log, the run's own paths replaced
    };
    // Runs the updater with --nouser on a fresh installation of version 1 until it has installed
    // version 2; tempRoot may hold a session already.
    // from and to: the versions' trees, v1 and v2 when empty.
    Outcome runUpdate(const QString& variant, const QString& tempRoot = QString(),
                      const QString& installDir = QString(), const QString& from = QString(),
                      const QString& to = QString());
    QStringList windowLog(const QString& window);
    bool click(const QString& window, int x, int y) const;

    XvfbDisplay display;
    QTemporaryDir work;
    QString v1;
    QString v2;
    QString v3;
    QString mirrorRoot;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<UdpResponder> versionHost;
    QScopedPointer<QProcess> updater;
};

static const QString type = QStringLiteral("client_linux_amd64");

// Text that compresses to about half, so that the tool stores it gzip-compressed.
static QByteArray text(int lines, quint32 seed)
{
    QByteArray result;
    for (int i = 0; i < lines; ++i)
        result += "line " + QByteArray::number(i) + ": " + TestFiles::pattern(24, seed + quint32(i)).toHex() + "\n";
    return result;
}

void TestDeltaUpdate::initTestCase()
{
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY2(QFileInfo(TestPaths::buildDir() + "/bin/corvela-release").isExecutable(), "corvela-release is not built");
    QVERIFY(work.isValid());
    v1 = work.filePath("client-1");
    v2 = work.filePath("client-2");
    v3 = work.filePath("client-3");
    mirrorRoot = work.filePath("mirrors");

    // Version 2 changes two large files a little (one of them stored compressed), keeps one,
    // replaces one with something else entirely, adds and drops one.
    const QByteArray client = TestFiles::pattern(400000, 1);
    QByteArray client2 = client;
    client2.replace(200000, 3000, TestFiles::pattern(3000, 2));
    const QByteArray manual = text(3000, 100);
    QByteArray manual2 = manual;
    manual2.replace(50000, 100, text(2, 7));
    const QMap<QString, QByteArray> one { { "cv3client_linux_amd64", client },
                                          { "docs/manual.txt", manual },
                                          { "sounds/ring.wav", TestFiles::pattern(50000, 3) },
                                          { "lib/libvoice.so", TestFiles::pattern(60000, 4) },
                                          { "old.txt", "obsolete\n" } };
    const QMap<QString, QByteArray> two { { "cv3client_linux_amd64", client2 + "version 2" },
                                          { "docs/manual.txt", manual2 },
                                          { "sounds/ring.wav", TestFiles::pattern(50000, 3) },
                                          { "lib/libvoice.so", TestFiles::pattern(60000, 14) },
                                          { "new.txt", "new in 2\n" } };
    QVERIFY(TestFiles::writeFiles(v1, one));
    QVERIFY(TestFiles::writeFiles(v2, two));
    QMap<QString, QByteArray> three = two;
    three.insert("new in 3.txt", "3\n");
    QVERIFY(TestFiles::writeFiles(v3, three));

    nginx = std::make_unique<NginxServer>();
    QVERIFY2(nginx->start(QDir(mirrorRoot).exists() || QDir().mkpath(mirrorRoot) ? mirrorRoot : QString(), 1,
                          "access_log " + work.filePath("access.log") + ";"),
             qPrintable(nginx->errorLog()));
    // "--nouser TYPE VERSION" still asks the update host first.
    versionHost = std::make_unique<UdpResponder>("1,1,1", false, 17384);
    QVERIFY2(versionHost->isListening(), "UDP port 17384 is taken");
}

void TestDeltaUpdate::cleanup()
{
    UpdaterInstall::stop(updater);
}

QString TestDeltaUpdate::makeMirror(const QString& variant, const QStringList& extraForTwo)
{
    const QString mirror = mirrorRoot + "/" + variant;
    if (!ReleaseTool::build(type, mirror, 1, v1)
        || !ReleaseTool::build(type, mirror, 2, v2, QStringList { "--previous", v1 } + extraForTwo))
        return QString();
    return mirror;
}

bool TestDeltaUpdate::click(const QString& window, int x, int y) const
{
    int code = -1;
    display.run("xdotool", { "mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1" },
                &code);
    return code == 0;
}

// The log as its user reads it: "Details" shows it, and it is copied out with the keyboard.
QStringList TestDeltaUpdate::windowLog(const QString& window)
{
    const auto height = [this, &window] {
        const QString geometry = display.run("xdotool", { "getwindowgeometry", "--shell", window });
        for (const QString& line : geometry.split('\n'))
            if (line.startsWith("HEIGHT="))
                return line.mid(7).toInt();
        return 0;
    };
    const auto width = [this, &window] {
        const QString geometry = display.run("xdotool", { "getwindowgeometry", "--shell", window });
        for (const QString& line : geometry.split('\n'))
            if (line.startsWith("WIDTH="))
                return line.mid(6).toInt();
        return 0;
    };
    const int before = height();
    if (!click(window, 45, before - 22))
        return {};
    QDeadlineTimer shown(5000);
    while (height() <= before && !shown.hasExpired())
        QTest::qWait(50);
    if (!click(window, width() / 2, height() - 90))
        return {};
    int code = -1;
    display.run("xdotool", { "windowfocus", "--sync", window, "key", "ctrl+a", "key", "ctrl+c" }, &code);
    QStringList lines;
    QDeadlineTimer deadline(5000);
    while (lines.isEmpty() && !deadline.hasExpired()) {
        QTest::qWait(100);
        lines = display.run("timeout", { "5", "xclip", "-o", "-selection", "clipboard" }).split('\n', Qt::SkipEmptyParts);
    }
    return lines;
}

TestDeltaUpdate::Outcome TestDeltaUpdate::runUpdate(const QString& variant, const QString& tempRootDir,
                                                    const QString& installDir, const QString& fromTree,
                                                    const QString& toTree)
{
    const QString& from = fromTree.isEmpty() ? v1 : fromTree;
    const QString& to = toTree.isEmpty() ? v2 : toTree;
    Outcome outcome;
    QTemporaryDir ownTemp;
    const QString tempRoot = tempRootDir.isEmpty() ? ownTemp.path() : tempRootDir;
    QTemporaryDir ownInstall;
    UpdaterInstall install(installDir.isEmpty() ? ownInstall.path() : installDir);
    if (!install.isValid() || !TestFiles::copyTree(from, install.path())
        || !MirrorsIni::writeHttp(install.filePath("mirrors.ini"), { nginx->url(0) + "/" + variant }, 1)) {
        qWarning("the installation could not be made");
        return outcome;
    }
    updater.reset(install.start(display, { "--nouser", type, "2" }, "C", { "TMPDIR=" + tempRoot }));
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    if (window.isEmpty()) {
        qWarning("%s", updater->readAllStandardError().constData());
        return outcome;
    }
    // Done: the installation is version 2 (apart from the updater's own files) and the session is over.
    const auto done = [&] {
        QMap<QString, QString> tree = TreeSnapshot::of(install.path());
        for (const QString& own : { "update", "update.ini", "mirrors.ini" })
            tree.remove(own);
        const QSettings ini(install.filePath("update.ini"), QSettings::IniFormat);
        return tree == TreeSnapshot::of(to) && !ini.childGroups().contains("current")
               && !QFileInfo::exists(tempRoot + "/corvela_temp_0");
    };
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(50);
    if (!done()) {
        qWarning("the installation did not become version 2");
        return outcome;
    }
    QTest::qWait(300); // the last lines reach the window
    for (QString line : windowLog(window)) {
        line.replace(tempRoot, "<temp>");
        line.replace(install.path(), "<install>");
        line.replace(nginx->url(0), "<mirror>");
        // The space check names the free space, which other programs change between two runs.
        static const QRegularExpression freeSpace(QStringLiteral("[0-9][0-9.,]* (?:[kKMGTP]?i?B|bytes?) free"));
        line.replace(freeSpace, QStringLiteral("<n> free"));
        outcome.log << line;
    }
    cleanup();
    outcome.requests = AccessLog::getsBelow(work.filePath("access.log"), variant);
    return outcome;
}

void TestDeltaUpdate::patchesTurnVersionOneIntoVersionTwo()
{
    const QString mirror = makeMirror("deltas");
    QVERIFY(!mirror.isEmpty());
    QVERIFY(QFileInfo::exists(mirror + "/2/" + type + ".delta.ini"));
    QVERIFY(QFileInfo::exists(mirror + "/2/" + type + ".delta.ini.sig"));
    const QString clientPatch = "/2/deltas/" + TestFiles::md5Hex(TestFiles::readFile(v1 + "/cv3client_linux_amd64"))
                                + "/cv3client_linux_amd64.zst";
    const QString manualPatch = "/2/deltas/" + TestFiles::md5Hex(TestFiles::readFile(v1 + "/docs/manual.txt"))
                                + "/docs/manual.txt.zst";
    QVERIFY(QFileInfo::exists(mirror + clientPatch));
    QVERIFY(QFileInfo::exists(mirror + manualPatch));
    // The manual is stored compressed; its patch leads to the unpacked file.
    QVERIFY(QFileInfo::exists(mirror + "/2/client/docs/manual.txt.gz"));

    const Outcome outcome = runUpdate("deltas");
    QVERIFY(!outcome.log.isEmpty());
    QVERIFY2(outcome.requests.contains(clientPatch), qPrintable(outcome.requests.join('\n')));
    QVERIFY(outcome.requests.contains(manualPatch));
    QVERIFY(!outcome.requests.contains("/2/client/cv3client_linux_amd64"));
    QVERIFY(!outcome.requests.contains("/2/client/docs/manual.txt.gz"));
    // Replaced by something else entirely: whole, as the tool kept no patch for it.
    QVERIFY(outcome.requests.contains("/2/client/lib/libvoice.so"));
    QVERIFY(outcome.requests.contains("/2/client/new.txt"));
    QVERIFY(!outcome.requests.contains("/2/client/sounds/ring.wav"));
    QVERIFY2(outcome.log.contains("Rebuilding 2 file(s) from patches"), qPrintable(outcome.log.join('\n')));
    QCOMPARE(outcome.log.filter("No delta index").size(), 0);
}

void TestDeltaUpdate::unusableDeltasGiveTheRunWithoutThem()
{
    // The reference: a release made without deltas.
    QVERIFY(!makeMirror("plain", { "--no-deltas" }).isEmpty());
    QVERIFY(!QFileInfo::exists(mirrorRoot + "/plain/2/" + type + ".delta.ini"));
    const Outcome reference = runUpdate("plain");
    QVERIFY(!reference.log.isEmpty());
    const QStringList wholeFiles { "/2/" + type + ".ini", "/2/" + type + ".ini.sig", "/2/client/cv3client_linux_amd64",
                                   "/2/client/docs/manual.txt.gz", "/2/client/lib/libvoice.so", "/2/client/new.txt" };
    QStringList expectedRequests = wholeFiles;
    expectedRequests.sort();
    QStringList referenceRequests = reference.requests;
    QCOMPARE(referenceRequests.count("/2/" + type + ".delta.ini"), 1);
    referenceRequests.removeAll("/2/" + type + ".delta.ini");
    referenceRequests.sort();
    QCOMPARE(referenceRequests, expectedRequests);
    const auto rest = [](QStringList log) {
        const QStringList line = log.filter(QRegularExpression("^No delta index: .*; fetching whole files$"));
        if (line.size() == 1)
            log.removeOne(line.first());
        log.sort(); // parallel downloads report in any order
        return log;
    };
    QCOMPARE(reference.log.filter("No delta index: ").size(), 1);
    QVERIFY(!reference.log.join('\n').contains("patch", Qt::CaseInsensitive));
    const QStringList referenceRest = rest(reference.log);

    // A badly signed index: the vendor's index changed after signing.
    const QString badlySigned = makeMirror("badly-signed");
    QVERIFY(!badlySigned.isEmpty());
    QByteArray index = TestFiles::readFile(badlySigned + "/2/" + type + ".delta.ini");
    QVERIFY(!index.isEmpty());
    QVERIFY(TestFiles::writeFile(badlySigned + "/2/" + type + ".delta.ini", index + "\n"));
    // The index of another version: that of version 3, made from the same previous release.
    const QString otherVersion = makeMirror("other-version", { "--no-deltas" });
    QVERIFY(!otherVersion.isEmpty());
    QVERIFY(ReleaseTool::build(type, otherVersion, 3, v3, { "--previous", v1 }));
    for (const QString& name : { type + ".delta.ini", type + ".delta.ini.sig" })
        QVERIFY(QFile::copy(otherVersion + "/3/" + name, otherVersion + "/2/" + name));

    for (const QString& variant : { QStringLiteral("badly-signed"), QStringLiteral("other-version") }) {
        const Outcome outcome = runUpdate(variant);
        QVERIFY2(!outcome.log.isEmpty(), qPrintable(variant));
        QStringList requests = outcome.requests;
        QCOMPARE(requests.count("/2/" + type + ".delta.ini"), 1);
        QCOMPARE(requests.count("/2/" + type + ".delta.ini.sig"), 1);
        QVERIFY(requests.filter("/deltas/").isEmpty());
        requests.removeAll("/2/" + type + ".delta.ini");
        requests.removeAll("/2/" + type + ".delta.ini.sig");
        requests.sort();
        QCOMPARE(requests, expectedRequests);
        QCOMPARE(outcome.log.filter("No delta index: ").size(), 1);
        QCOMPARE(outcome.log.size(), reference.log.size());
        QCOMPARE(rest(outcome.log), referenceRest);
    }
}

void TestDeltaUpdate::patchLeftInTheSessionIsNotFetchedAgain()
{
    const QString mirror = makeMirror("resume");
    QVERIFY(!mirror.isEmpty());
    const QString patchPath = TestFiles::md5Hex(TestFiles::readFile(v1 + "/cv3client_linux_amd64"))
                              + "/cv3client_linux_amd64.zst";
    QVERIFY(QFileInfo::exists(mirror + "/2/deltas/" + patchPath));

    // The session of an interrupted run of version 2 with the client's patch fetched already.
    QTemporaryDir tempRoot;
    QTemporaryDir installDir;
    const QString session = tempRoot.filePath("corvela_temp_0");
    QVERIFY(QDir().mkpath(session));
    QVERIFY(QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(TestFiles::writeFile(session + "/.corvela_deltas/" + patchPath,
                                 TestFiles::readFile(mirror + "/2/deltas/" + patchPath)));
    {
        QSettings record(installDir.filePath("update.ini"), QSettings::IniFormat);
        record.setValue("current/version", 2);
        record.setValue("current/dir", session);
        record.setValue("current/type", type);
    }

    const Outcome outcome = runUpdate("resume", tempRoot.path(), installDir.path());
    QVERIFY(!outcome.log.isEmpty());
    QVERIFY2(outcome.log.contains("Previous update session for v. 2 found"), qPrintable(outcome.log.join('\n')));
    QVERIFY(!outcome.requests.contains("/2/deltas/" + patchPath));
    QVERIFY(!outcome.requests.contains("/2/client/cv3client_linux_amd64"));
    QVERIFY(outcome.requests.filter("/2/deltas/").size() == 1); // the manual's
    QVERIFY(outcome.log.contains("Rebuilding 2 file(s) from patches"));
}

void TestDeltaUpdate::installedFileCutShortDuringItsRebuild()
{
    // A large file, so that its rebuild lasts far longer than the watcher below takes to act: four
    // segments of its patch, their hashing in turn after them.
    const QString from = work.filePath("big-1");
    const QString to = work.filePath("big-2");
    const QByteArray big = TestFiles::pattern(56 * 1024 * 1024, 31);
    QByteArray big2 = big;
    big2.replace(30 * 1024 * 1024, 4096, TestFiles::pattern(4096, 32));
    QVERIFY(TestFiles::writeFiles(from, { { "data/world.pak", big }, { "readme.txt", "1\n" } }));
    QVERIFY(TestFiles::writeFiles(to, { { "data/world.pak", big2 }, { "readme.txt", "2\n" } }));
    const QString mirror = mirrorRoot + "/cut";
    QVERIFY(ReleaseTool::build(type, mirror, 1, from));
    QVERIFY(ReleaseTool::build(type, mirror, 2, to, { "--previous", from }));
    const QString patch = "/2/deltas/" + TestFiles::md5Hex(big) + "/data/world.pak.zst";
    QVERIFY(QFileInfo::exists(mirror + patch));

    // The moment the updater starts writing the rebuilt file, it has mapped the installed one:
    // somebody cuts that short then (the client's own updater, a user's copy).
    QTemporaryDir tempRoot;
    QTemporaryDir installDir;
    const QString part = tempRoot.filePath("corvela_temp_0/.corvela_deltas/rebuilt/data/world.pak.part");
    const QByteArray installed = QFile::encodeName(installDir.filePath("data/world.pak"));
    std::atomic<bool> stop { false };
    std::atomic<bool> cut { false };
    std::thread watcher([&] {
        const QByteArray name = QFile::encodeName(part);
        struct stat info;
        while (!stop.load() && ::stat(name.constData(), &info) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!stop.load())
            cut.store(::truncate(installed.constData(), 1024 * 1024) == 0);
    });
    const Outcome outcome = runUpdate("cut", tempRoot.path(), installDir.path(), from, to);
    stop.store(true);
    watcher.join();
    QVERIFY(cut.load());
    // The run went on: the rebuild failed, and the whole file came instead (and is installed:
    // runUpdate waited for version 2 exactly).
    QVERIFY2(!outcome.log.isEmpty(), "the run did not end with version 2 installed");
    QVERIFY2(outcome.requests.contains(patch), qPrintable(outcome.requests.join('\n')));
    QVERIFY2(outcome.requests.contains("/2/client/data/world.pak"), qPrintable(outcome.requests.join('\n')));
    QVERIFY2(!outcome.log.filter(QRegularExpression("^Could not rebuild data/world.pak from its patch: .*; "
                                                    "fetching the whole file$")).isEmpty(),
             qPrintable(outcome.log.join('\n')));
}

QTEST_GUILESS_MAIN(TestDeltaUpdate)
#include "tst_deltaupdate.moc"
