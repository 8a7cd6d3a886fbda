#include <QtTest>

#include <QSettings>

#include "app/configuration.h"
#include "plan/deltaindex.h"
#include "support/deltapublisher.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

using TestFiles::pattern;

// Whole update runs through the engine against a real nginx on loopback whose release offers
// binary deltas, or offers them broken: the installation always ends as the release, patches
// replace whole downloads where they fit, and a run without usable deltas is the run it would be
// without any.
class TestDeltaRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void patchesReplaceDownloads_data();
    void patchesReplaceDownloads();
    void unusableIndexGivesTheRunWithoutDeltas();
    void resumeUsesWhatAnEarlierRunLeft_data();
    void resumeUsesWhatAnEarlierRunLeft();
    void cancelInTheNewStepsKeepsTheSession_data();
    void cancelInTheNewStepsKeepsTheSession();

private:
    // One world: an installation of version 1, the release of version 2 on a mirror served by
    // nginx with an access log, and the run's outcome.
    struct World
    {
        std::unique_ptr<InstallSandbox> sandbox;
        std::unique_ptr<ReleaseBuilder> release;
        std::unique_ptr<DeltaPublisher> deltas;
        std::unique_ptr<NginxServer> nginx;
        QStringList messages;
        QStringList requests; // URL paths of the successful and failed requests, in order
    };

    // Sets up everything but the deltas; index is "none", "good", "unsigned", "badly signed" or
    // "other product ini".
    void makeWorld(World& world, const QString& index, const QStringList& corruptPatches = {});
    void startMirror(World& world);
    bool run(World& world);
    void verifyInstalled(const World& world);
    QStringList requestsOf(const World& world) const;
    // The log with the world's own paths and ports replaced by placeholders.
    static QStringList normalized(const World& world, const QStringList& lines);

    static QMap<QString, QByteArray> version1();

    World world;
};

static const QString type = QStringLiteral("client_linux_amd64");

QMap<QString, QByteArray> TestDeltaRun::version1()
{
    return { { "cv3client_linux_amd64", pattern(300000, 1) },
             { "lib/libvoice.so", pattern(200000, 2) + QByteArray(100000, 'v') },
             { "readme.txt", "Corvela 3\n" },
             { "sounds/ring.wav", pattern(100000, 3) },
             { "old.txt", "obsolete\n" } };
}

void TestDeltaRun::init()
{
    world = World();
}

void TestDeltaRun::cleanup()
{
    world = World();
}

void TestDeltaRun::makeWorld(World& w, const QString& index, const QStringList& corruptPatches)
{
    w.sandbox = std::make_unique<InstallSandbox>();
    QVERIFY(w.sandbox->isValid());
    const QString install = w.sandbox->installDir();
    const QMap<QString, QByteArray> v1 = version1();
    QVERIFY(TestFiles::writeFiles(install, v1));
    // Changed by its user: no patch of the release starts from it.
    QVERIFY(TestFiles::writeFile(install + "/sounds/ring.wav", pattern(100000, 33)));

    const QString mirror = w.sandbox->filePath("mirror");
    QVERIFY(QDir().mkpath(mirror));
    w.release = std::make_unique<ReleaseBuilder>(mirror, 2);
    QByteArray client = v1.value("cv3client_linux_amd64");
    client.replace(150000, 2000, pattern(2000, 11));
    w.release->addFile("client", "cv3client_linux_amd64", client + "version 2");
    QByteArray voice = v1.value("lib/libvoice.so");
    voice.replace(1000, 500, pattern(500, 12));
    w.release->addCompressed("client", "lib/libvoice.so.gz", voice, "lib/libvoice.so");
    w.release->addFile("client", "readme.txt", "Corvela 3\n");
    w.release->addFile("client", "sounds/ring.wav", pattern(100000, 3) + "longer");
    w.release->addFile("client", "new.txt", "new in version 2\n");
    w.release->addDelete("old.txt");
    QVERIFY(w.release->write());

    if (index == QLatin1String("none"))
        return;
    w.deltas = std::make_unique<DeltaPublisher>(*w.release);
    for (const QString& path : corruptPatches)
        w.deltas->corruptPatch(path);
    if (index == QLatin1String("other product ini"))
        w.deltas->setProductMd5(TestFiles::md5Hex("the product ini of another version"));
    QVERIFY2(w.deltas->write(v1), qPrintable(w.deltas->lastError()));
    if (index == QLatin1String("unsigned"))
        QVERIFY(QFile::remove(w.deltas->indexPath() + ".sig"));
    if (index == QLatin1String("badly signed")) {
        // The index changed after it was signed.
        QByteArray text = TestFiles::readFile(w.deltas->indexPath());
        text.replace("format=1", "format=1\n");
        QVERIFY(TestFiles::writeFile(w.deltas->indexPath(), text));
    }
}

void TestDeltaRun::startMirror(World& w)
{
    w.nginx = std::make_unique<NginxServer>();
    const QString log = w.sandbox->filePath("access.log");
    QVERIFY2(w.nginx->start(w.sandbox->filePath("mirror"), 1, "access_log " + log + ";"),
             qPrintable(w.nginx->errorLog()));
    QVERIFY(MirrorsIni::writeHttp(w.sandbox->installDir() + "/mirrors.ini", { w.nginx->url(0) }, 1));
}

bool TestDeltaRun::run(World& w)
{
    EngineRun run;
    if (!run.start())
        return false;
    const bool ended = run.waitForEnd(60000);
    w.messages = run.messages();
    w.requests = requestsOf(w);
    if (!ended || !run.finished())
        qWarning("%s", qPrintable(run.log()));
    return ended && run.finished();
}

QStringList TestDeltaRun::requestsOf(const World& w) const
{
    // nginx writes a line when it has answered; the run has ended, so every line is there.
    QStringList paths;
    const QList<QByteArray> lines = TestFiles::readFile(w.sandbox->filePath("access.log")).split('\n');
    for (const QByteArray& line : lines) {
        const int start = line.indexOf("\"GET ");
        if (start < 0)
            continue;
        const int end = line.indexOf(' ', start + 5);
        paths << QString::fromUtf8(line.mid(start + 5, end - start - 5));
    }
    return paths;
}

void TestDeltaRun::verifyInstalled(const World& w)
{
    const QString install = w.sandbox->installDir();
    const QMap<QString, QByteArray> files = w.release->installedFiles();
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY2(TestFiles::readFile(install + "/" + it.key()) == it.value(), qPrintable(it.key()));
    QVERIFY(!QFileInfo::exists(install + "/old.txt"));
    // Nothing of the run is left: no session, no temporary directory.
    QVERIFY(!QSettings(install + "/update.ini", QSettings::IniFormat).childGroups().contains("current"));
    QVERIFY(!QFileInfo::exists(w.sandbox->tempDir() + "/corvela_temp_0"));
}

QStringList TestDeltaRun::normalized(const World& w, const QStringList& lines)
{
    QStringList result;
    for (QString line : lines) {
        line.replace(w.sandbox->path(), "<sandbox>");
        line.replace(w.nginx->url(0), "<mirror>");
        // The space check names the free space, which other programs change between two runs.
        static const QRegularExpression freeSpace(QStringLiteral("[0-9][0-9.,]* (?:[kKMGTP]?i?B|bytes?) free"));
        line.replace(freeSpace, QStringLiteral("<n> free"));
        result << line;
    }
    return result;
}

void TestDeltaRun::patchesReplaceDownloads_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("wholeFiles"); // fetched whole besides the ones without a patch

    QTest::newRow("patches as published") << "" << QStringList();
    QTest::newRow("a corrupt patch published") << "corrupt" << QStringList { "/2/client/cv3client_linux_amd64" };
    QTest::newRow("a patch missing on the mirror") << "missing" << QStringList { "/2/client/lib/libvoice.so.gz" };
    QTest::newRow("a patch damaged on the mirror") << "damaged" << QStringList { "/2/client/lib/libvoice.so.gz" };
}

void TestDeltaRun::patchesReplaceDownloads()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, wholeFiles);
    makeWorld(world, "good", fault == "corrupt" ? QStringList { "cv3client_linux_amd64" } : QStringList());
    const QMap<QString, QString> patches = world.deltas->patchUrls();
    // Only the files whose installed form the release changed; ring.wav's differs from the one installed.
    QCOMPARE(patches.keys(), (QStringList { "cv3client_linux_amd64", "lib/libvoice.so", "sounds/ring.wav" }));
    const QString voicePatch = world.sandbox->filePath("mirror") + patches.value("lib/libvoice.so");
    if (fault == "missing")
        QVERIFY(QFile::remove(voicePatch));
    if (fault == "damaged") {
        QByteArray bytes = TestFiles::readFile(voicePatch);
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 1);
        QVERIFY(TestFiles::writeFile(voicePatch, bytes));
    }
    startMirror(world);

    QVERIFY(run(world));
    verifyInstalled(world);

    QStringList expected { "/2/" + type + ".ini", "/2/" + type + ".ini.sig", "/2/" + type + ".delta.ini",
                           "/2/" + type + ".delta.ini.sig", patches.value("cv3client_linux_amd64"),
                           patches.value("lib/libvoice.so"), "/2/client/sounds/ring.wav", "/2/client/new.txt" };
    expected += wholeFiles;
    QStringList requested = world.requests;
    requested.sort();
    expected.sort();
    QCOMPARE(requested, expected);
    // The index came before the plan, the patches before the whole files that stand in for them.
    QVERIFY(world.requests.indexOf("/2/" + type + ".delta.ini") < world.requests.indexOf("/2/client/new.txt"));
    for (const QString& whole : wholeFiles)
        QVERIFY(world.requests.indexOf(whole) > world.requests.indexOf(patches.value("lib/libvoice.so")));

    const QStringList log = normalized(world, world.messages);
    QVERIFY2(log.contains("Delta index: 3 patch(es) offered"), qPrintable(log.join('\n')));
    QVERIFY2(log.contains("Rebuilding 2 file(s) from patches"), qPrintable(log.join('\n')));
    QVERIFY(!log.join('\n').contains("No delta index"));
    const QStringList failures = log.filter("Could not rebuild");
    if (fault.isEmpty()) {
        QCOMPARE(failures, QStringList());
        QCOMPARE(log.count("Downloading files"), 1);
    } else {
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().endsWith("; fetching the whole file"), qPrintable(failures.first()));
        // The fetch of the whole file says so like the first one.
        QCOMPARE(log.count("Downloading files"), 2);
    }
    QVERIFY(log.contains("Update successfully finished"));
}

void TestDeltaRun::unusableIndexGivesTheRunWithoutDeltas()
{
    // The run of today: a release without any index, on a mirror that does not know the name.
    World reference;
    makeWorld(reference, "none");
    startMirror(reference);
    QVERIFY(run(reference));
    verifyInstalled(reference);
    const QStringList wholeFiles { "/2/" + type + ".ini", "/2/" + type + ".ini.sig", "/2/client/cv3client_linux_amd64",
                                   "/2/client/lib/libvoice.so.gz", "/2/client/sounds/ring.wav", "/2/client/new.txt" };
    QStringList sortedWhole = wholeFiles;
    sortedWhole.sort();
    QStringList referenceRequests = reference.requests;
    referenceRequests.removeAll("/2/" + type + ".delta.ini");
    referenceRequests.sort();
    QCOMPARE(referenceRequests, sortedWhole);
    const QStringList referenceLog = normalized(reference, reference.messages);
    QCOMPARE(referenceLog.filter("delta", Qt::CaseInsensitive).size(), 1);
    QVERIFY(referenceLog.filter("delta", Qt::CaseInsensitive).first().startsWith("No delta index: "));
    QVERIFY(!referenceLog.join('\n').contains("patch", Qt::CaseInsensitive));
    QVERIFY(!referenceLog.join('\n').contains("Rebuilding"));

    const auto withoutIndexLine = [](QStringList lines) {
        const QStringList line = lines.filter(QRegularExpression("^No delta index: .*; fetching whole files$"));
        if (line.size() == 1)
            lines.removeOne(line.first());
        lines.sort(); // parallel downloads report in any order
        return lines;
    };
    const QStringList referenceRest = withoutIndexLine(referenceLog);
    QCOMPARE(referenceRest.size(), referenceLog.size() - 1);

    for (const QString& index : { "unsigned", "badly signed", "other product ini" }) {
        World w;
        makeWorld(w, index);
        startMirror(w);
        QVERIFY2(run(w), qPrintable(index));
        verifyInstalled(w);
        QStringList requests = w.requests;
        // The index, and its signature when there was an index to check.
        QCOMPARE(requests.count("/2/" + type + ".delta.ini"), 1);
        QCOMPARE(requests.count("/2/" + type + ".delta.ini.sig"), 1);
        requests.removeAll("/2/" + type + ".delta.ini");
        requests.removeAll("/2/" + type + ".delta.ini.sig");
        requests.sort();
        QCOMPARE(requests, sortedWhole);
        // Exactly one line more than the run without deltas, and otherwise the same lines.
        const QStringList log = normalized(w, w.messages);
        QCOMPARE(log.filter("No delta index: ").size(), 1);
        QCOMPARE(log.size(), referenceLog.size());
        QCOMPARE(withoutIndexLine(log), referenceRest);
    }
}

void TestDeltaRun::resumeUsesWhatAnEarlierRunLeft_data()
{
    QTest::addColumn<QString>("leftover"); // in the session directory of the earlier run
    QTest::addColumn<bool>("patchFetched");
    QTest::addColumn<bool>("rebuilds");

    QTest::newRow("patch") << "patch" << false << true;
    QTest::newRow("rebuilt file") << "rebuilt" << false << false;
    QTest::newRow("damaged patch") << "damaged patch" << true << true;
    QTest::newRow("stale index of this version") << "index" << true << true;
}

void TestDeltaRun::resumeUsesWhatAnEarlierRunLeft()
{
    QFETCH(QString, leftover);
    QFETCH(bool, patchFetched);
    QFETCH(bool, rebuilds);
    makeWorld(world, "good");
    startMirror(world);
    const QString patchUrl = world.deltas->patchUrls().value("cv3client_linux_amd64");
    const QString patchPath = patchUrl.mid(QStringLiteral("/2/deltas/").size());

    // The session an interrupted run of this version left behind.
    const QString session = world.sandbox->tempDir() + "/corvela_temp_0";
    QVERIFY(QDir().mkpath(session));
    QVERIFY(QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    {
        QSettings record(world.sandbox->installDir() + "/update.ini", QSettings::IniFormat);
        record.setValue("current/version", 2);
        record.setValue("current/dir", session);
        record.setValue("current/type", type);
    }
    const QString deltaDir = session + "/.corvela_deltas/";
    const QByteArray patch = TestFiles::readFile(world.sandbox->filePath("mirror") + patchUrl);
    if (leftover == "patch")
        QVERIFY(TestFiles::writeFile(deltaDir + patchPath, patch));
    if (leftover == "damaged patch")
        QVERIFY(TestFiles::writeFile(deltaDir + patchPath, patch.left(patch.size() - 1)));
    if (leftover == "rebuilt")
        QVERIFY(TestFiles::writeFile(deltaDir + "rebuilt/cv3client_linux_amd64",
                                     world.release->installedFiles().value("cv3client_linux_amd64")));
    if (leftover == "index") {
        // The index of an earlier session, signed and for this product ini, but offering nothing:
        // the run fetches the index afresh and uses the patches it offers now.
        DeltaIndex empty;
        QVERIFY(empty.save(deltaDir + type + ".delta.ini", TestFiles::md5Hex(TestFiles::readFile(world.release->iniPath()))));
        QVERIFY(ReleaseBuilder::sign(deltaDir + type + ".delta.ini", ReleaseBuilder::developmentPrivateKey()));
    }

    QVERIFY(run(world));
    verifyInstalled(world);
    QCOMPARE(world.requests.contains(patchUrl), patchFetched);
    QVERIFY(!world.requests.contains("/2/client/cv3client_linux_amd64"));
    QCOMPARE(world.requests.count("/2/" + type + ".delta.ini"), 1);
    QVERIFY(world.messages.contains("Previous update session for v. 2 found"));
    // The other patch (libvoice) is rebuilt in every case.
    QCOMPARE(world.messages.contains("Rebuilding 2 file(s) from patches"), rebuilds);
    QCOMPARE(world.messages.contains("Rebuilding 1 file(s) from patches"), !rebuilds);
}

void TestDeltaRun::cancelInTheNewStepsKeepsTheSession_data()
{
    QTest::addColumn<QString>("cancelOn");
    QTest::addColumn<bool>("patchesFetched"); // by the run that was cancelled

    QTest::newRow("after the delta index") << "Delta index: 3 patch(es) offered" << false;
    QTest::newRow("as the rebuild step begins") << "Rebuilding 2 file(s) from patches" << true;
}

void TestDeltaRun::cancelInTheNewStepsKeepsTheSession()
{
    QFETCH(QString, cancelOn);
    QFETCH(bool, patchesFetched);
    makeWorld(world, "good");
    startMirror(world);
    const QMap<QString, QString> before = TreeSnapshot::of(world.sandbox->installDir());

    {
        EngineRun first;
        first.cancelOn(cancelOn);
        QVERIFY(first.start());
        QVERIFY2(first.waitForEnd(60000), qPrintable(first.log()));
        QVERIFY2(first.canceled() && !first.finished(), qPrintable(first.log()));
        QVERIFY(first.messages().contains("User aborted update"));
    }
    // Nothing installed yet; the session stays for the next start.
    QMap<QString, QString> after = TreeSnapshot::of(world.sandbox->installDir());
    after.remove("update.ini");
    QMap<QString, QString> expected = before;
    expected.remove("update.ini");
    QCOMPARE(after, expected);
    const QString session = world.sandbox->tempDir() + "/corvela_temp_0";
    QVERIFY(QFileInfo(session).isDir());
    // Nothing half-written is left: a rebuild under way when a cancel comes is completed.
    QVERIFY(TreeSnapshot::of(session).keys().filter(QRegularExpression("\\.part$")).isEmpty());
    const int requestsBefore = requestsOf(world).size();

    QVERIFY(run(world));
    verifyInstalled(world);
    QVERIFY(world.messages.contains("Previous update session for v. 2 found"));
    const QStringList second = world.requests.mid(requestsBefore);
    // The second run fetches the index again, and only the patches (if any) it still lacks.
    QCOMPARE(second.count("/2/" + type + ".delta.ini"), 1);
    QCOMPARE(second.filter("/2/deltas/").size(), patchesFetched ? 0 : 2);
    QVERIFY(second.filter("/2/client/cv3client_linux_amd64").isEmpty());
    QVERIFY(world.messages.contains("Rebuilding 2 file(s) from patches"));
}

QTEST_GUILESS_MAIN(TestDeltaRun)
#include "tst_deltarun.moc"
