#include <QtTest>

#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "app/configuration.h"
#include "download/mirrors.h"
#include "engine/updateengine.h"
#include "support/enginerun.h"
#include "support/faulthttpserver.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

using Reply = FaultHttpServer::Reply;

// Whole update runs against mirrors that break in every way a mirror can: each fault on a mirror
// of its own beside a good one (nginx), alone, and mixed over three mirrors. Each row says how the
// run must end, and the installation is checked afterwards: as it was, or exactly the release.
class TestFaultMatrix : public QObject
{
    Q_OBJECT

public:
    // NotVerified: the product ini is fetched again and again and never gets past its check.
    enum Outcome { Installed, NoMirrorsLeft, NotVerified };
    Q_ENUM(Outcome)

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mirrorFaults_data();
    void mirrorFaults();

private:
    // One faulty mirror: every path it serves answers the way its fault says.
    std::unique_ptr<FaultHttpServer> makeFaultyMirror(const QString& fault);
    void makeInstallation();
    QMap<QString, QString> installedTree() const;
    QStringList setAsideFiles() const;

    QTemporaryDir releaseRoot;
    std::unique_ptr<ReleaseBuilder> release;
    QMap<QString, QByteArray> served;
    NginxServer nginx;

    InstallSandbox* sandbox = nullptr;
    QString install;
};

static const QString iniPath = QStringLiteral("/2/client_linux_amd64.ini");
static const QString sigPath = QStringLiteral("/2/client_linux_amd64.ini.sig");
static const QString noMirrors = QStringLiteral("There are no (more) known working mirrors available");
static const QString retrying = QStringLiteral("Could not verify the product ini file. Retrying");
static const int retriesBeforeCancel = 5;

static bool isContentPath(const QString& path)
{
    return path != iniPath && path != sigPath;
}

// Faults that make a mirror leave the pool at its first wrong answer; the others are charged
// one error per failed attempt until the mirror's budget is spent.
static bool removedAtOnce(const QString& fault)
{
    static const QStringList faults { "404", "302", "500", "401", "endless", "wrong md5", "longer than listed" };
    return faults.contains(fault);
}

// The log line by which a run shows that it noticed the fault; empty where the text is the
// network library's own.
static QString faultTrace(const QString& fault, const QString& mirrorName)
{
    if (fault == "404" || fault == "302" || fault == "500" || fault == "401")
        return " returned " + fault;
    if (fault == "stall")
        return " timed out on mirror " + mirrorName;
    if (fault == "drip")
        return " too slow on mirror " + mirrorName + ": ";
    if (fault == "endless" || fault == "longer than listed")
        return " bytes, invalidating mirror";
    if (fault == "wrong md5")
        return " failed, invalidating mirror and retrying";
    if (fault == "wrong signature")
        return "Could not verify the product ini file. Retrying";
    return QString();
}

void TestFaultMatrix::initTestCase()
{
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(releaseRoot.isValid());
    release = std::make_unique<ReleaseBuilder>(releaseRoot.path(), 2);
    release->addFile("client", "cv3client_linux_amd64", TestFiles::pattern(70000, 1));
    release->addFile("client", "readme.txt", "unchanged readme\n");
    release->addFile("client", "lib/libvoice.so.4", TestFiles::pattern(50000, 2));
    release->addFile("client", "sounds/ring.wav", TestFiles::pattern(9000, 3));
    release->addFile("client", "new/plugin.so", TestFiles::pattern(20000, 4));
    release->addCompressed("client", "docs/manual.txt.gz", QByteArray("manual line\n").repeated(3000), "docs/manual.txt");
    release->addDelete("obsolete.txt");
    QVERIFY(release->write());
    served = release->servedFiles();
    QVERIFY(served.contains(iniPath) && served.contains(sigPath));
    QVERIFY2(nginx.start(releaseRoot.path(), 1), qPrintable(nginx.errorLog()));
}

void TestFaultMatrix::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
}

void TestFaultMatrix::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

// Version 1: files the release changes, one it keeps, one it deletes, and a file of the user's.
void TestFaultMatrix::makeInstallation()
{
    QVERIFY(TestFiles::writeFiles(install, { { "cv3client_linux_amd64", "client 1" },
                                              { "readme.txt", "unchanged readme\n" },
                                              { "lib/libvoice.so.4", "voice 1" },
                                              { "docs/manual.txt", "manual 1" },
                                              { "obsolete.txt", "to be deleted" },
                                              { "user/settings.ini", "[user]\nname=me\n" } }));
}

QMap<QString, QString> TestFaultMatrix::installedTree() const
{
    QMap<QString, QString> tree = TreeSnapshot::of(install);
    tree.remove("update.ini");
    tree.remove("mirrors.ini");
    return tree;
}

QStringList TestFaultMatrix::setAsideFiles() const
{
    QStringList found;
    QDirIterator it(install, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(Configuration::getSpecialFileRenamePrefix()))
            found << it.filePath();
    }
    return found;
}

std::unique_ptr<FaultHttpServer> TestFaultMatrix::makeFaultyMirror(const QString& fault)
{
    auto server = std::make_unique<FaultHttpServer>();
    if (!server->listen())
        return nullptr;
    for (auto it = served.cbegin(); it != served.cend(); ++it) {
        const QString& path = it.key();
        const QByteArray& body = it.value();
        Reply reply = Reply::ok(body);
        if (fault == "404")
            reply = Reply::withStatus(404);
        else if (fault == "302")
            reply = Reply::redirect(302, nginx.url().toLatin1() + path.toLatin1());
        else if (fault == "500")
            reply = Reply::withStatus(500);
        else if (fault == "401")
            reply = Reply::unauthorized();
        else if (fault == "stall")
            reply = Reply::stall(body, body.size() / 2);
        else if (fault == "drip")
            reply = Reply::drip(body, 5);
        else if (fault == "truncated")
            reply = Reply::truncated(body, body.size() / 2);
        else if (fault == "endless")
            reply = Reply::endless();
        else if (fault == "longer than announced")
            // The announced length is the file's; the bytes after it must not reach the file.
            reply = Reply::oversized(body + TestFiles::pattern(5000, 99), body.size());
        else if (fault == "longer than listed" && isContentPath(path))
            // Honest about its length, but longer than the product ini says the file is.
            reply = Reply::ok(body + TestFiles::pattern(5000, 98));
        else if (fault == "wrong md5" && isContentPath(path))
            reply = Reply::ok(TestFiles::pattern(body.size(), 97));
        else if (fault == "wrong signature" && path == sigPath) {
            QByteArray signature = body;
            signature[signature.size() / 2] = char(signature.at(signature.size() / 2) ^ 0x01);
            reply = Reply::ok(signature);
        }
        server->setReply(path, reply);
    }
    return server;
}

void TestFaultMatrix::mirrorFaults_data()
{
    QTest::addColumn<QStringList>("mirrors"); // one fault per mirror; "good" is nginx
    QTest::addColumn<Outcome>("outcome");

    const QStringList faults { "refused", "404", "302", "500", "401", "stall", "drip", "truncated", "endless",
                               "longer than announced", "longer than listed", "wrong md5", "wrong signature" };
    for (const QString& fault : faults) {
        QTest::addRow("%s beside a good mirror", qPrintable(fault)) << QStringList { fault, "good" } << Installed;
        Outcome alone = NoMirrorsLeft;
        if (fault == "longer than announced")
            alone = Installed;
        else if (fault == "wrong signature")
            alone = NotVerified;
        QTest::addRow("%s alone", qPrintable(fault)) << QStringList { fault } << alone;
    }

    QTest::newRow("404, stall, good") << QStringList { "404", "stall", "good" } << Installed;
    QTest::newRow("drip, 404, good") << QStringList { "drip", "404", "good" } << Installed;
    QTest::newRow("refused, wrong md5, good") << QStringList { "refused", "wrong md5", "good" } << Installed;
    QTest::newRow("wrong signature, good, 401") << QStringList { "wrong signature", "good", "401" } << Installed;
    QTest::newRow("truncated, longer than announced, 500")
        << QStringList { "truncated", "longer than announced", "500" } << Installed;
    QTest::newRow("500, 401, refused") << QStringList { "500", "401", "refused" } << NoMirrorsLeft;
    QTest::newRow("wrong md5, longer than listed, truncated")
        << QStringList { "wrong md5", "longer than listed", "truncated" } << NoMirrorsLeft;
    QTest::newRow("stall, 302, wrong md5") << QStringList { "stall", "302", "wrong md5" } << NoMirrorsLeft;
    QTest::newRow("302, truncated, wrong signature")
        << QStringList { "302", "truncated", "wrong signature" } << NotVerified;
}

void TestFaultMatrix::mirrorFaults()
{
    QFETCH(QStringList, mirrors);
    QFETCH(Outcome, outcome);
    makeInstallation();
    const QMap<QString, QString> before = installedTree();

    std::vector<std::unique_ptr<FaultHttpServer>> servers; // index as in mirrors; null for good and refused
    QList<MirrorIniEntry> entries;
    for (int i = 0; i < mirrors.size(); ++i) {
        const QString& fault = mirrors.at(i);
        const QString name = QStringLiteral("mirror%1").arg(i + 1);
        if (fault == "good") {
            // Spurious time-outs of a busy machine must not cost the good mirror its place.
            entries.append({ name, nginx.url(), 1000 });
            servers.push_back(nullptr);
        } else if (fault == "refused") {
            // A port that was just free and is closed again: connections are refused.
            auto closed = std::make_unique<FaultHttpServer>();
            QVERIFY(closed->listen());
            const QString url = closed->url();
            closed.reset();
            entries.append({ name, url, QVariant() });
            servers.push_back(nullptr);
        } else {
            servers.push_back(makeFaultyMirror(fault));
            QVERIFY(servers.back());
            entries.append({ name, servers.back()->url(), QVariant() });
        }
    }
    QVERIFY(MirrorsIni::write(install + "/mirrors.ini", entries));

    EngineRun run;
    run.tickByHand(); // ticks are driven below
    // A product ini that never verifies is fetched a thousand times before the run gives up (the
    // task's own test counts them); here the user gives up after a few rounds instead.
    run.cancelOn(retrying, retriesBeforeCancel);

    // While a mirror holds a stalled answer, the clock runs fast: one tick per pass of the event
    // loop, so the idle time-out comes after sixteen passes instead of sixteen seconds.
    // A dripping mirror sends one byte per tick: slow enough for the speed window to cut it, never
    // silent long enough for the idle time-out.
    for (const auto& server : servers) {
        if (server)
            connect(server.get(), &FaultHttpServer::dripped, this, [&run] { QVERIFY(run.tick()); });
    }
    QTimer ticker;
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, this, [&servers, &run] {
        for (const auto& server : servers) {
            if (server && server->stalledCount() > 0) {
                QVERIFY(run.tick());
                return;
            }
        }
    });

    QVERIFY(run.initialize());
    Mirrors::seedRandom(4242); // the same choices on every run of the suite
    auto* pool = run.engine().findChild<Mirrors*>();
    QVERIFY(pool);
    ticker.start();
    QVERIFY(run.startUpdate());
    const bool ended = run.waitForEnd(90000);
    ticker.stop();
    const QString log = run.log();
    QVERIFY2(ended, qPrintable(log));

    switch (outcome) {
    case Installed: {
        QVERIFY2(run.finished() && !run.canceled(), qPrintable(log));
        QVERIFY2(log.contains("Update successfully finished"), qPrintable(log));
        QMap<QString, QString> expected;
        const QMap<QString, QByteArray> files = release->installedFiles();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            expected.insert(it.key(), TestFiles::md5Hex(it.value()));
        for (const char* dir : { "lib", "sounds", "new", "docs", "user" })
            expected.insert(dir, "dir");
        expected.insert("user/settings.ini", before.value("user/settings.ini"));
        QCOMPARE(installedTree(), expected);
        QVERIFY(!QSettings(install + "/update.ini", QSettings::IniFormat).childGroups().contains("current"));
        break;
    }
    case NoMirrorsLeft:
        QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
        QCOMPARE(run.messages().count(noMirrors), 1);
        QCOMPARE(installedTree(), before);
        break;
    case NotVerified:
        QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
        QVERIFY2(run.messages().count(retrying) >= retriesBeforeCancel, qPrintable(log));
        QVERIFY2(run.messages().contains("User aborted update"), qPrintable(log));
        QVERIFY2(!log.contains("Compiling download and replace list"), qPrintable(log));
        QCOMPARE(installedTree(), before);
        break;
    }
    QCOMPARE(setAsideFiles(), QStringList());

    // Each faulty mirror that was asked left its mark in the log: the run noticed the fault.
    for (int i = 0; i < mirrors.size(); ++i) {
        const FaultHttpServer* server = servers.at(i).get();
        const QString trace = faultTrace(mirrors.at(i), QStringLiteral("mirror%1").arg(i + 1));
        if (!server || trace.isEmpty())
            continue;
        const QStringList paths = server->requestedPaths();
        const bool contentFault = mirrors.at(i) == "wrong md5" || mirrors.at(i) == "longer than listed";
        const bool sigFault = mirrors.at(i) == "wrong signature";
        const bool asked = std::any_of(paths.cbegin(), paths.cend(), [&](const QString& path) {
            return sigFault ? path == sigPath : !contentFault || isContentPath(path);
        });
        if (asked)
            QVERIFY2(log.contains(trace), qPrintable(mirrors.at(i) + ": no \"" + trace + "\" in\n" + log));
    }

    // What happened to each faulty mirror in the pool.
    for (int i = 0; i < mirrors.size(); ++i) {
        const QString& fault = mirrors.at(i);
        const QString name = QStringLiteral("mirror%1").arg(i + 1);
        const bool inPool = pool->getMirrorIndex(name) >= 0;
        if (fault == "good") {
            QVERIFY2(inPool, qPrintable(name + " (good) was removed\n" + log));
        } else if (fault == "wrong signature") {
            // A failed verification is not charged to the mirror that served the files.
            QVERIFY2(inPool, qPrintable(name + " (wrong signature) was removed\n" + log));
        } else if (removedAtOnce(fault)) {
            const FaultHttpServer* server = servers.at(i).get();
            // Status faults answer every path wrongly, content faults only the release's files.
            const bool contentFault = fault == "wrong md5" || fault == "longer than listed";
            const QStringList paths = server->requestedPaths();
            const bool answeredWrongly = std::any_of(paths.cbegin(), paths.cend(), [contentFault](const QString& path) {
                return !contentFault || isContentPath(path);
            });
            if (answeredWrongly)
                QVERIFY2(!inPool, qPrintable(name + " (" + fault + ") stayed in the pool\n" + log));
        } else if (outcome == NoMirrorsLeft) {
            QVERIFY2(!inPool, qPrintable(name + " (" + fault + ") stayed in the pool\n" + log));
        }
    }
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_faultmatrix.moc"
