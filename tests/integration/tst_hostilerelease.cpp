#include <QtTest>

#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "crypto/rsautils.h"
#include "support/enginerun.h"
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
class TestHostileRelease : public QObject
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
    // The whole run against the mirror directory, served by nginx.
    void runUpdate(EngineRun& run);
    void makeInstallation();
    // The whole test area except the session's own temporary directory and the updater's
    // settings files, which a run writes.
    QMap<QString, QString> everything() const;
    QStringList setAsideFiles() const;

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString mirror;
};

void TestHostileRelease::initTestCase()
{
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
}

void TestHostileRelease::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    QVERIFY(QDir().mkpath(mirror));
}

void TestHostileRelease::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

void TestHostileRelease::makeInstallation()
{
    QVERIFY(TestFiles::writeFiles(install, { { "cv3client_linux_amd64", "client 1" },
                                              { "lib/libvoice.so.4", "voice 1" },
                                              { "docs/manual.txt", "manual 1" },
                                              { "obsolete.txt", "to be deleted" } }));
    // Files outside the installation that a hostile release aims at.
    QVERIFY(TestFiles::writeFiles(sandbox->path(), { { "victim.txt", "outside the installation" },
                                                     { "tmp/victim.txt", "next to the session directory" },
                                                     { "outside/abs.txt", "absolute target" } }));
}

QMap<QString, QString> TestHostileRelease::everything() const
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

QStringList TestHostileRelease::setAsideFiles() const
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

void TestHostileRelease::runUpdate(EngineRun& run)
{
    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 1), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url() }));
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd());
}

void TestHostileRelease::unsafePathsAreRefused_data()
{
    // The hostile line: a file of a section, unpacked to unpackedTo if that is given, or a line of
    // the delete section. "@" stands for the test area.
    QTest::addColumn<QString>("releaseSection");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("unpackedTo");
    QTest::addColumn<QString>("unsafePath"); // as the refusal names it
    QTest::addColumn<QString>("section");    // as the refusal names it

    QTest::newRow("key climbing out") << "client" << "../victim.txt" << "" << "../victim.txt" << "client";
    QTest::newRow("key climbing out in the middle")
        << "client" << "lib/../../victim.txt" << "" << "lib/../../victim.txt" << "client";
    QTest::newRow("absolute key") << "client" << "@/outside/abs.txt" << "" << "@/outside/abs.txt" << "client";
    QTest::newRow("unpacked outside") << "client" << "evil.gz" << "../victim.txt" << "../victim.txt" << "client";
    QTest::newRow("unpacked to an absolute path")
        << "client" << "evil.gz" << "@/outside/abs.txt" << "@/outside/abs.txt" << "client";
    QTest::newRow("delete outside") << "delete" << "../victim.txt" << "" << "../victim.txt" << "delete";
    QTest::newRow("absolute delete") << "delete" << "@/victim.txt" << "" << "@/victim.txt" << "delete";
    QTest::newRow("section of two dots") << ".." << "victim.txt" << "" << ".." << "..";
    // The reader splits a section name at "/": "[../tmp]" is the section ".." with keys "tmp/...".
    QTest::newRow("section climbing out") << "../tmp" << "victim.txt" << "" << ".." << "..";
}

void TestHostileRelease::unsafePathsAreRefused()
{
    QFETCH(QString, releaseSection);
    QFETCH(QString, key);
    QFETCH(QString, unpackedTo);
    QFETCH(QString, unsafePath);
    QFETCH(QString, section);
    for (QString* path : { &key, &unpackedTo, &unsafePath })
        path->replace("@", sandbox->path());
    makeInstallation();

    // Every release also brings good files, so that only the hostile line can stop it.
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "cv3client_linux_amd64", TestFiles::pattern(30000, 1));
    release.addCompressed("client", "docs/manual.txt.gz", QByteArray("manual\n").repeated(900), "docs/manual.txt");
    release.addDelete("obsolete.txt");
    const QByteArray hostile = "written by a hostile release";
    // A key that goes through a directory and back up needs that directory on the mirror.
    if (key.contains("/../"))
        QVERIFY(QDir().mkpath(release.versionDir() + "/" + releaseSection + "/" + key.section("/../", 0, 0)));
    if (releaseSection == "delete")
        release.addDelete(key);
    else if (!unpackedTo.isEmpty())
        release.addCompressed(releaseSection, key, hostile, unpackedTo);
    else
        release.addFile(releaseSection, key, hostile);
    QVERIFY(release.write());

    const QMap<QString, QString> before = everything();
    EngineRun run;
    runUpdate(run);
    const QString log = run.log();
    QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
    QVERIFY2(run.messages().contains(
                 QStringLiteral("warning: product ini contains unsafe path %1 in section %2").arg(unsafePath, section)),
             qPrintable(log));
    QVERIFY2(!log.contains("Downloading files"), qPrintable(log));
    QCOMPARE(everything(), before);
    QCOMPARE(setAsideFiles(), QStringList());
}

void TestHostileRelease::productIniSignedWithAnotherKeyIsRefused()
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
    EngineRun run;
    // A product ini that never verifies is fetched a thousand times: the test gives up at once.
    run.cancelOn(QStringLiteral("Could not verify the product ini file. Retrying"));
    runUpdate(run);
    const QString log = run.log();
    QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
    QVERIFY2(log.contains("Signature check failed for "), qPrintable(log));
    QVERIFY2(!log.contains("Compiling download and replace list"), qPrintable(log));
    QCOMPARE(everything(), before);
}

void TestHostileRelease::corruptGzipStreamRollsBack()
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
    EngineRun run;
    runUpdate(run);
    const QString log = run.log();
    QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
    // It failed where it had to: the download was accepted, the unpacking was not.
    QVERIFY2(run.messages().contains("Downloading client/docs/manual.txt.gz finished"), qPrintable(log));
    QVERIFY2(!log.contains("Signature check failed"), qPrintable(log));
    QCOMPARE(everything(), before);
    QCOMPARE(setAsideFiles(), QStringList());
}

QTEST_GUILESS_MAIN(TestHostileRelease)
#include "tst_hostilerelease.moc"
