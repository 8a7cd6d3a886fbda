#include <QtTest>

#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "crypto/rsautils.h"
#include "engine/updateengine.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

// Releases that are hostile although they come from a mirror that answers correctly: a product
// ini that climbs out of the installation (signed with the real key), one signed with another
// key, and a compressed file whose stream is corrupt. Whole runs through the engine; nothing
// outside the installation may change, and the installation stays as it was.
class tst_HostileRelease : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unsafePathsAreRefused_data();
    void unsafePathsAreRefused();
    void productIniSignedWithAnotherKeyIsRefused();
    void corruptGzipStreamRollsBack();

private:
    struct Run
    {
        bool finished = false;
        bool canceled = false;
        QStringList log;
    };
    // cancelOn: a log line at which the run is cancelled (a product ini that never verifies is
    // fetched a thousand times otherwise).
    Run runUpdate(const QString& cancelOn = QString());
    void makeInstallation();
    // The whole test area except the session's own temporary directory and the updater's
    // settings files, which a run writes.
    QMap<QString, QString> everything() const;
    QStringList setAsideFiles() const;

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString mirror;
};

void tst_HostileRelease::initTestCase()
{
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
}

void tst_HostileRelease::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    QVERIFY(QDir().mkpath(mirror));
}

void tst_HostileRelease::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

void tst_HostileRelease::makeInstallation()
{
    QVERIFY(TestFiles::writeFile(install + "/cv3client_linux_amd64", "client 1"));
    QVERIFY(TestFiles::writeFile(install + "/lib/libvoice.so.4", "voice 1"));
    QVERIFY(TestFiles::writeFile(install + "/docs/manual.txt", "manual 1"));
    QVERIFY(TestFiles::writeFile(install + "/obsolete.txt", "to be deleted"));
    // Files outside the installation that a hostile release aims at.
    QVERIFY(TestFiles::writeFile(sandbox->filePath("victim.txt"), "outside the installation"));
    QVERIFY(TestFiles::writeFile(sandbox->filePath("tmp/victim.txt"), "next to the session directory"));
    QVERIFY(TestFiles::writeFile(sandbox->filePath("outside/abs.txt"), "absolute target"));
}

QMap<QString, QString> tst_HostileRelease::everything() const
{
    QMap<QString, QString> tree;
    const QMap<QString, QString> all = TreeSnapshot::of(sandbox->path());
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (it.key().startsWith("tmp/corvela_temp_") || it.key() == "install/update.ini"
            || it.key() == "install/mirrors.ini")
            continue;
        tree.insert(it.key(), it.value());
    }
    return tree;
}

QStringList tst_HostileRelease::setAsideFiles() const
{
    QStringList found;
    QDirIterator it(sandbox->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().startsWith(Configuration::getSpecialFileRenamePrefix()))
            found << it.filePath();
    }
    return found;
}

tst_HostileRelease::Run tst_HostileRelease::runUpdate(const QString& cancelOn)
{
    Run run;
    NginxServer nginx;
    if (!nginx.start(mirror, 1)) {
        run.log << "nginx did not start: " + nginx.errorLog();
        return run;
    }
    if (!MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url() })) {
        run.log << "mirrors.ini not written";
        return run;
    }
    Configuration config;
    config.clientType = "client_linux_amd64";
    config.clientVersion = 2;
    config.updateChannel = StableChannel;
    UpdateEngine engine(config, nullptr);
    connect(&engine, &UpdateEngine::message, this, [&run, &engine, cancelOn](const QString& m) {
        run.log << m;
        if (!cancelOn.isEmpty() && m == cancelOn)
            QMetaObject::invokeMethod(&engine, &UpdateEngine::cancelUpdate, Qt::QueuedConnection);
    });
    connect(&engine, &UpdateEngine::error, this, [&run](const QString& m) { run.log << "error: " + m; });
    connect(&engine, &UpdateEngine::fatalError, this, [&run](const QString& m) { run.log << "fatal: " + m; });
    connect(&engine, &UpdateEngine::updateFinished, this, [&run] { run.finished = true; });
    connect(&engine, &UpdateEngine::updateCanceled, this, [&run] { run.canceled = true; });
    if (!engine.initialize() || !engine.startUpdate()) {
        run.log << "the run did not start";
        return run;
    }
    if (!QTest::qWaitFor([&run] { return run.finished || run.canceled; }, 60000))
        run.log << "the run did not end within a minute";
    return run;
}

void tst_HostileRelease::unsafePathsAreRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("unsafePath"); // as the refusal names it; "@" stands for the test area
    QTest::addColumn<QString>("section");

    QTest::newRow("key climbing out") << "key climbing out" << "../victim.txt" << "client";
    QTest::newRow("key climbing out in the middle") << "key climbing out in the middle" << "lib/../../victim.txt"
                                                    << "client";
    QTest::newRow("absolute key") << "absolute key" << "@/outside/abs.txt" << "client";
    QTest::newRow("unpacked outside") << "unpacked outside" << "../victim.txt" << "client";
    QTest::newRow("unpacked to an absolute path") << "unpacked to an absolute path" << "@/outside/abs.txt"
                                                  << "client";
    QTest::newRow("delete outside") << "delete outside" << "../victim.txt" << "delete";
    QTest::newRow("absolute delete") << "absolute delete" << "@/victim.txt" << "delete";
    QTest::newRow("section of two dots") << "section of two dots" << ".." << "..";
    // The reader splits a section name at "/": "[../tmp]" is the section ".." with keys "tmp/...".
    QTest::newRow("section climbing out") << "section climbing out" << ".." << "..";
}

void tst_HostileRelease::unsafePathsAreRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, unsafePath);
    QFETCH(QString, section);
    unsafePath.replace("@", sandbox->path());
    makeInstallation();

    // Every release also brings good files, so that only the hostile line can stop it.
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "cv3client_linux_amd64", TestFiles::pattern(30000, 1));
    release.addCompressed("client", "docs/manual.txt.gz", QByteArray("manual\n").repeated(900), "docs/manual.txt");
    release.addDelete("obsolete.txt");
    const QByteArray hostile = "written by a hostile release";
    if (kind == "key climbing out")
        release.addFile("client", "../victim.txt", hostile);
    else if (kind == "key climbing out in the middle") {
        QVERIFY(QDir().mkpath(release.versionDir() + "/client/lib"));
        release.addFile("client", "lib/../../victim.txt", hostile);
    }
    else if (kind == "absolute key")
        release.addFile("client", sandbox->filePath("outside/abs.txt"), hostile);
    else if (kind == "unpacked outside")
        release.addCompressed("client", "evil.gz", hostile, "../victim.txt");
    else if (kind == "unpacked to an absolute path")
        release.addCompressed("client", "evil.gz", hostile, sandbox->filePath("outside/abs.txt"));
    else if (kind == "delete outside")
        release.addDelete("../victim.txt");
    else if (kind == "absolute delete")
        release.addDelete(sandbox->filePath("victim.txt"));
    else if (kind == "section of two dots")
        release.addFile("..", "victim.txt", hostile);
    else if (kind == "section climbing out")
        release.addFile("../tmp", "victim.txt", hostile);
    QVERIFY(release.write());

    const QMap<QString, QString> before = everything();
    const Run run = runUpdate();
    const QString log = run.log.join("\n");
    QVERIFY2(run.canceled && !run.finished, qPrintable(log));
    QVERIFY2(run.log.contains(
                 QStringLiteral("warning: product ini contains unsafe path %1 in section %2").arg(unsafePath, section)),
             qPrintable(log));
    QVERIFY2(!log.contains("Downloading files"), qPrintable(log));
    QCOMPARE(everything(), before);
    QCOMPARE(setAsideFiles(), QStringList());
}

void tst_HostileRelease::productIniSignedWithAnotherKeyIsRefused()
{
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "cv3client_linux_amd64", TestFiles::pattern(30000, 2));
    release.addDelete("obsolete.txt");
    QVERIFY(release.write());

    // A well-formed signature of the very same product ini, made with a key the updater does not know.
    QFile ini(release.iniPath());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    crypt_init();
    Rsa_key other;
    create_key(&other);
    QByteArray signature(1024, '\0');
    unsigned long length = 1024;
    sign_msg(&other, reinterpret_cast<const unsigned char*>(text.constData()), static_cast<unsigned long>(text.size()),
             reinterpret_cast<unsigned char*>(signature.data()), &length);
    rsa_free(&other);
    signature.truncate(int(length));
    QCOMPARE(signature.size(), 128);
    QVERIFY(TestFiles::writeFile(release.iniPath() + ".sig", signature));

    const QMap<QString, QString> before = everything();
    const Run run = runUpdate(QStringLiteral("Could not verify the product ini file. Retrying"));
    const QString log = run.log.join("\n");
    QVERIFY2(run.canceled && !run.finished, qPrintable(log));
    QVERIFY2(log.contains("Signature check failed for "), qPrintable(log));
    QVERIFY2(!log.contains("Compiling download and replace list"), qPrintable(log));
    QCOMPARE(everything(), before);
}

void tst_HostileRelease::corruptGzipStreamRollsBack()
{
    makeInstallation();
    ReleaseBuilder release(mirror, 2);
    // Installed first in some orders, so the rollback has something to undo.
    release.addFile("client", "cv3client_linux_amd64", TestFiles::pattern(30000, 3));
    release.addFile("client", "lib/libvoice.so.4", TestFiles::pattern(20000, 4));
    // Signed as it is: the download verifies, the stream inside does not unpack.
    const QByteArray content = QByteArray("manual line\n").repeated(2000);
    QByteArray packed = ReleaseBuilder::gzip(content);
    packed[10] = char(0x07); // first deflate block: final, reserved type
    release.addRawLine("client", "docs/manual.txt.gz",
                       QStringList { TestFiles::md5Hex(packed), QString::number(packed.size()), TestFiles::md5Hex(content),
                                     QString::number(content.size()), "docs/manual.txt" }
                           .join("::"));
    release.addDelete("obsolete.txt");
    QVERIFY(release.write());
    QVERIFY(TestFiles::writeFile(release.versionDir() + "/client/docs/manual.txt.gz", packed));

    const QMap<QString, QString> before = everything();
    const Run run = runUpdate();
    const QString log = run.log.join("\n");
    QVERIFY2(run.canceled && !run.finished, qPrintable(log));
    // It failed where it had to: the download was accepted, the unpacking was not.
    QVERIFY2(run.log.contains("Downloading client/docs/manual.txt.gz finished"), qPrintable(log));
    QVERIFY2(!log.contains("Signature check failed"), qPrintable(log));
    QCOMPARE(everything(), before);
    QCOMPARE(setAsideFiles(), QStringList());
}

QTEST_GUILESS_MAIN(tst_HostileRelease)
#include "tst_hostilerelease.moc"
