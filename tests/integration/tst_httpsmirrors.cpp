/*
 * Builds one release and four HTTPS nginx mirrors once for all tests. The certificates come from
 * two test authorities, and each kind of certificate gets its own server. Before each test the
 * main authority is trusted and a sandbox install with older files is made; cleanup removes both
 * again. runUpdate writes the chosen mirrors into mirrors.ini, builds an engine, and waits until
 * it finishes or cancels, collecting its messages and errors. The data-driven test then checks the
 * installed files or an unchanged tree, and checks for each bad mirror that it was refused at most
 * once, with the expected reason, and left the pool.
 */
#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "app/configuration.h"
#include "download/mirrors.h"
#include "engine/updateengine.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testcertificateauthority.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

// Whole update runs over HTTPS: real nginx mirrors on loopback with certificates from an authority
// made here and trusted for each test only. A trusted mirror delivers; one whose certificate is
// untrusted, expired or made out for another host is dropped from the run with the reason in the
// log, and nothing it sent is used.
class TestHttpsMirrors : public QObject
{
    Q_OBJECT

private slots:
    // Fails the whole case when nginx is missing; the release and all four mirrors built here are
    // shared by every data row and every test.
    void initTestCase();
    void init();
    void cleanup();

    void certificates_data();
    void certificates();
    void untrustedAuthorityIsNotTrustedByAccident();

private:
    // Outcome of one engine run as seen through its signals: the two flags are set by
    // updateFinished and updateCanceled, and log holds messages and errors, with errors prefixed
    // by "error: ".
    struct Run
    {
        bool finished = false;
        bool canceled = false;
        QStringList log;
    };
    // Issues a certificate of the given kind, starts an nginx mirror with it and keeps the server
    // under that kind; returns false if issuing or starting fails, and a kind not listed issues
    // nothing and fails.
    bool startMirror(const QString& kind);
    // pool and engine are handed back so the caller can query the mirror pool after the run; pool
    // points into the engine, so engine must stay alive while pool is used.
    Run runUpdate(const QStringList& kinds, Mirrors** pool, std::unique_ptr<UpdateEngine>& engine);

    QTemporaryDir releaseRoot;
    std::unique_ptr<ReleaseBuilder> release;
    std::unique_ptr<TestCertificateAuthority> authority; // trusted during each test
    std::unique_ptr<TestCertificateAuthority> stranger;  // never trusted
    // Keyed by the same kind strings the data rows use; runUpdate looks them up with at(), so a
    // kind that was never started throws.
    std::map<QString, std::unique_ptr<NginxServer>> mirrors;
    std::unique_ptr<Configuration> config;
    // Created in init and deleted in cleanup, so every test starts from a fresh install directory.
    InstallSandbox* sandbox = nullptr;
};

// A run that has only bad mirrors must log this exactly once before it cancels.
static const QString noMirrors = QStringLiteral("There are no (more) known working mirrors available");

// What the log says about each kind of certificate (the TLS library's own words).
static QString reasonOf(const QString& kind)
{
    if (kind == "untrusted")
        return QStringLiteral("The issuer certificate of a locally looked up certificate could not be found");
    if (kind == "expired")
        return QStringLiteral("The certificate has expired");
    if (kind == "wrong host")
        return QStringLiteral("The host name did not match any of the valid hosts for this certificate");
    return QString();
}

bool TestHttpsMirrors::startMirror(const QString& kind)
{
    QString certificate;
    QString key;
    bool issued = false;
    if (kind == "trusted")
        issued = authority->issue("trusted", "IP:127.0.0.1", 2, &certificate, &key);
    else if (kind == "expired")
        issued = authority->issue("expired", "IP:127.0.0.1", -1, &certificate, &key);
    else if (kind == "wrong host")
        issued = authority->issue("otherhost", "DNS:mirror.corvela.invalid,IP:127.0.0.2", 2, &certificate, &key);
    else if (kind == "untrusted")
        issued = stranger->issue("untrusted", "IP:127.0.0.1", 2, &certificate, &key);
    if (!issued)
        return false;
    auto server = std::make_unique<NginxServer>();
    server->setTls(certificate, key);
    // The server enters the map only after it has started, so a failed start leaves no entry
    // behind.
    if (!server->start(releaseRoot.path(), 1))
        return false;
    mirrors[kind] = std::move(server);
    return true;
}

void TestHttpsMirrors::initTestCase()
{
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
    QVERIFY(releaseRoot.isValid());
    // Version 2 of the client; init installs older contents for only two of these files, so the
    // other two must be created by the update.
    release = std::make_unique<ReleaseBuilder>(releaseRoot.path(), 2);
    release->addFile("client", "cv3client_linux_amd64", TestFiles::pattern(60000, 1));
    release->addFile("client", "lib/libvoice.so.4", TestFiles::pattern(40000, 2));
    release->addFile("client", "sounds/ring.wav", TestFiles::pattern(9000, 3));
    release->addFile("client", "readme.txt", "readme 2\n");
    QVERIFY(release->write());

    authority = std::make_unique<TestCertificateAuthority>("Corvela Test Mirrors CA");
    QVERIFY2(authority->isValid(), qPrintable(authority->lastError()));
    stranger = std::make_unique<TestCertificateAuthority>("Corvela Stranger CA");
    QVERIFY2(stranger->isValid(), qPrintable(stranger->lastError()));
    // Both authorities' last errors are joined because either one may have issued the failing
    // certificate.
    for (const char* kind : { "trusted", "expired", "wrong host", "untrusted" })
        QVERIFY2(startMirror(kind), qPrintable(QString(kind) + ": " + authority->lastError() + stranger->lastError()));
}

void TestHttpsMirrors::init()
{
    // Trust is granted per test and taken back in cleanup, so no test depends on the system store
    // state left by another.
    QVERIFY2(authority->trust(), qPrintable(authority->lastError()));
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    // Version-1 contents, so that a successful install visibly replaces them.
    QVERIFY(TestFiles::writeFile(sandbox->installDir() + "/cv3client_linux_amd64", "client 1"));
    QVERIFY(TestFiles::writeFile(sandbox->installDir() + "/readme.txt", "readme 1\n"));
}

void TestHttpsMirrors::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
    // Whatever the test did, the authority leaves the system store again.
    authority->untrust();
    // The store file name is built from this process id and the authority name; checking it is
    // gone proves a failed test cannot leave the authority trusted system-wide.
    QVERIFY(!QFileInfo::exists(TestCertificateAuthority::storeDirectory() + "/corvela-test-"
                               + QString::number(QCoreApplication::applicationPid()) + "-Corvela-Test-Mirrors-CA.crt"));
}

TestHttpsMirrors::Run TestHttpsMirrors::runUpdate(const QStringList& kinds, Mirrors** pool,
                                                  std::unique_ptr<UpdateEngine>& engine)
{
    Run run;
    QList<MirrorIniEntry> entries;
    // Names run mirror1, mirror2, … in the order of kinds; certificates rebuilds the same names to
    // look them up in the pool.
    for (int i = 0; i < kinds.size(); ++i)
        entries.append({ QStringLiteral("mirror%1").arg(i + 1), mirrors.at(kinds.at(i))->url(), 1000 });
    // An early return gives a Run with neither flag set, which the callers' checks then report as
    // a failure.
    if (!MirrorsIni::write(sandbox->installDir() + "/mirrors.ini", entries))
        return run;

    // Kept in a member so it outlives this function, while the engine, which is given *config,
    // lives on in the caller.
    config = std::make_unique<Configuration>();
    config->clientType = "client_linux_amd64";
    config->clientVersion = 2;
    config->updateChannel = StableChannel;
    engine = std::make_unique<UpdateEngine>(*config, nullptr);
    // The handlers fill the local run while qWaitFor below spins the event loop.
    connect(engine.get(), &UpdateEngine::message, this, [&run](const QString& m) { run.log << m; });
    connect(engine.get(), &UpdateEngine::error, this, [&run](const QString& m) { run.log << "error: " + m; });
    connect(engine.get(), &UpdateEngine::updateFinished, this, [&run] { run.finished = true; });
    connect(engine.get(), &UpdateEngine::updateCanceled, this, [&run] { run.canceled = true; });
    if (!engine->initialize())
        return run;
    // A fixed seed makes the engine's random choice among mirrors the same from one run to the
    // next.
    Mirrors::seedRandom(17);
    *pool = engine->findChild<Mirrors*>();
    if (!engine->startUpdate())
        return run;
    // Waits at most 60 s; if neither signal arrives, both flags stay false and the caller's checks
    // fail with the log.
    QTest::qWaitFor([&run] { return run.finished || run.canceled; }, 60000);
    return run;
}

void TestHttpsMirrors::certificates_data()
{
    QTest::addColumn<QStringList>("kinds");
    // installs is true exactly when a trusted mirror is listed; a bad mirror on its own must
    // cancel the run.
    QTest::addColumn<bool>("installs");
    QTest::newRow("trusted alone") << QStringList { "trusted" } << true;
    QTest::newRow("untrusted beside trusted") << QStringList { "untrusted", "trusted" } << true;
    QTest::newRow("expired beside trusted") << QStringList { "expired", "trusted" } << true;
    QTest::newRow("wrong host beside trusted") << QStringList { "wrong host", "trusted" } << true;
    QTest::newRow("untrusted, wrong host and expired beside trusted")
        << QStringList { "untrusted", "wrong host", "expired", "trusted" } << true;
    QTest::newRow("untrusted alone") << QStringList { "untrusted" } << false;
    QTest::newRow("expired alone") << QStringList { "expired" } << false;
    QTest::newRow("wrong host alone") << QStringList { "wrong host" } << false;
}

void TestHttpsMirrors::certificates()
{
    QFETCH(QStringList, kinds);
    QFETCH(bool, installs);
    // Taken before runUpdate writes mirrors.ini, so that file appears only in the later snapshot.
    const QMap<QString, QString> before = TreeSnapshot::of(sandbox->installDir());
    Mirrors* pool = nullptr;
    std::unique_ptr<UpdateEngine> engine;
    const Run run = runUpdate(kinds, &pool, engine);
    const QString log = run.log.join('\n');
    QVERIFY(pool);

    if (installs) {
        QVERIFY2(run.finished && !run.canceled, qPrintable(log));
        // Maps each relative path of the release to the content it must have after installing.
        const QMap<QString, QByteArray> files = release->installedFiles();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QCOMPARE(TestFiles::readFile(sandbox->installDir() + "/" + it.key()), it.value());
    } else {
        QVERIFY2(run.canceled && !run.finished, qPrintable(log));
        QCOMPARE(run.log.count(noMirrors), 1);
        QMap<QString, QString> after = TreeSnapshot::of(sandbox->installDir());
        // mirrors.ini and update.ini are expected to change; update.ini is removed from both
        // sides, so it does not matter whether it existed before.
        after.remove("mirrors.ini");
        after.remove("update.ini");
        QMap<QString, QString> expected = before;
        expected.remove("update.ini");
        QCOMPARE(after, expected);
    }

    for (int i = 0; i < kinds.size(); ++i) {
        const QString name = QStringLiteral("mirror%1").arg(i + 1);
        const QString url = mirrors.at(kinds.at(i))->url();
        const QStringList lines = run.log.filter(url + "/2/");
        if (kinds.at(i) == "trusted") {
            // The trusted mirror must stay in the pool and must never appear in a refusal line.
            QVERIFY2(pool->getMirrorIndex(name) >= 0, qPrintable(log));
            QVERIFY2(run.log.filter("secure connection refused").filter(url).isEmpty(), qPrintable(log));
            continue;
        }
        // Asked at most once: the first refusal drops it for the rest of the run.
        const QStringList refusals = run.log.filter(url + "/2/").filter(": secure connection refused (");
        // When a trusted mirror is present, the run can finish without ever trying a given bad
        // one, so no refusal is also acceptable.
        if (installs && refusals.isEmpty())
            continue; // the random choice never fell on it
        QCOMPARE(refusals.size(), 1);
        // The refusal must carry the TLS library's reason for this kind and end with the engine
        // dropping the mirror.
        QVERIFY2(refusals.first().contains(reasonOf(kinds.at(i))), qPrintable(refusals.first()));
        QVERIFY2(refusals.first().endsWith("), invalidating mirror"), qPrintable(refusals.first()));
        // A negative index means the mirror is no longer in the pool.
        QVERIFY2(pool->getMirrorIndex(name) < 0, qPrintable(log));
    }
    // With every mirror listed, at least one of the bad ones was met beside the trusted one.
    if (installs && kinds.size() > 1)
        QVERIFY2(!run.log.filter(": secure connection refused (").isEmpty(), qPrintable(log));
}

void TestHttpsMirrors::untrustedAuthorityIsNotTrustedByAccident()
{
    // Once the test authority has left the store, its own mirrors are refused like any stranger's.
    authority->untrust();
    Mirrors* pool = nullptr;
    std::unique_ptr<UpdateEngine> engine;
    const Run run = runUpdate({ "trusted" }, &pool, engine);
    const QString log = run.log.join('\n');
    // With the authority out of the store, the good certificate has no known issuer, so the run
    // cancels with the same reason that is logged for the stranger's mirrors.
    QVERIFY2(run.canceled && !run.finished, qPrintable(log));
    QVERIFY2(!run.log.filter(": secure connection refused (" + reasonOf("untrusted")).isEmpty(), qPrintable(log));
}

QTEST_GUILESS_MAIN(TestHttpsMirrors)
#include "tst_httpsmirrors.moc"
