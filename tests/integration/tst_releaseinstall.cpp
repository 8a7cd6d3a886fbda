#include <QtTest>

#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/treesnapshot.h"

// Releases made by corvela-release, served by a real nginx on loopback and installed by the
// engine without a window: what the vendor's tool writes is what the updater installs.
class TestReleaseInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void releaseTurnsVersionOneIntoVersionTwo();
    void tamperedReleaseIsRefused_data();
    void tamperedReleaseIsRefused();

private:
    void makeVersions();
    bool buildRelease(int version, const QString& source, const QStringList& extra = {});
    // The installation without the updater's own settings files.
    QMap<QString, QString> installedTree() const;

    InstallSandbox* sandbox = nullptr;
    QString install;
    QString mirror;
    QString v1;
    QString v2;
};

void TestReleaseInstall::initTestCase()
{
    QVERIFY2(QFileInfo(TestPaths::buildDir() + "/bin/corvela-release").isExecutable(), "corvela-release is not built");
    QVERIFY2(!NginxServer::binary().isEmpty(), "nginx is not installed");
}

void TestReleaseInstall::init()
{
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    v1 = sandbox->filePath("client-1");
    v2 = sandbox->filePath("client-2");
}

void TestReleaseInstall::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

// Two builds of the client: version 2 changes some files, keeps others, adds, moves and drops some.
void TestReleaseInstall::makeVersions()
{
    const QByteArray runscript = "#!/bin/sh\nexec ./cv3client_linux_amd64\n";
    const QList<QPair<QString, QByteArray>> files = {
        { v1 + "/cv3client_runscript.sh", runscript },
        { v1 + "/cv3client_linux_amd64", TestFiles::pattern(80000, 1) },
        { v1 + "/lib/libvoice.so.4", TestFiles::pattern(150000, 2) },
        { v1 + "/docs/manual.txt", QByteArray("Version 1 manual line.\n").repeated(4000) },
        { v1 + "/sounds/ring tone.wav", TestFiles::pattern(30000, 3) },
        { v1 + "/release-notes-1.txt", "notes of 1\n" },
        { v1 + "/plugins/old/legacy.so", TestFiles::pattern(5000, 4) },
        { v1 + "/empty.cfg", QByteArray() },

        { v2 + "/cv3client_runscript.sh", runscript },
        { v2 + "/cv3client_linux_amd64", TestFiles::pattern(90000, 11) },
        { v2 + "/lib/libvoice.so.4", TestFiles::pattern(150000, 12) },
        { v2 + "/docs/manual.txt", QByteArray("Version 2 manual line.\n").repeated(5000) },
        { v2 + "/sounds/ring tone.wav", TestFiles::pattern(30000, 3) },
        { v2 + "/plugins/new/translator.so", TestFiles::pattern(20000, 13) },
        { v2 + "/lang/de,at.qm", QByteArray("Hallo\n").repeated(200) },
        { v2 + "/empty.cfg", QByteArray() },
    };
    for (const auto& [path, content] : files)
        QVERIFY2(TestFiles::writeFile(path, content), qPrintable(path));
}

bool TestReleaseInstall::buildRelease(int version, const QString& source, const QStringList& extra)
{
    QProcess tool;
    tool.start(TestPaths::buildDir() + "/bin/corvela-release",
               QStringList { "build", "--type", "client_linux_amd64", "--version", QString::number(version), "--key",
                             TestPaths::sourceDir() + "/keys/dev-private.key", "--out", mirror }
                   + extra + QStringList { source });
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        qWarning() << tool.readAllStandardError();
        return false;
    }
    return true;
}

QMap<QString, QString> TestReleaseInstall::installedTree() const
{
    QMap<QString, QString> tree = TreeSnapshot::of(install);
    tree.remove("update.ini");
    tree.remove("mirrors.ini");
    return tree;
}

void TestReleaseInstall::releaseTurnsVersionOneIntoVersionTwo()
{
    makeVersions();
    QVERIFY(buildRelease(1, v1));
    QVERIFY(buildRelease(2, v2, { "--previous", mirror + "/1" }));
    QVERIFY(TestFiles::copyTree(v1, install));
    // A file of the user's that no release knows: the delete section must not touch it.
    QVERIFY(TestFiles::writeFile(install + "/user/settings.ini", "[user]\nname=me\n"));

    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 2), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0), nginx.url(1) }));

    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd());
    QVERIFY2(run.finished(), qPrintable(run.log()));
    QVERIFY2(run.messages().contains("Update successfully finished"), qPrintable(run.log()));

    QMap<QString, QString> expected = TreeSnapshot::of(v2);
    expected.insert("user", "dir");
    expected.insert("user/settings.ini", TreeSnapshot::of(install).value("user/settings.ini"));
    // Directories that only held deleted files stay, empty: the updater deletes files, not directories.
    expected.insert("plugins/old", "dir");
    QCOMPARE(installedTree(), expected);
    QVERIFY(!QSettings(install + "/update.ini", QSettings::IniFormat).childGroups().contains("current"));
}

void TestReleaseInstall::tamperedReleaseIsRefused_data()
{
    QTest::addColumn<QString>("victim");
    QTest::newRow("product ini") << "2/client_linux_amd64.ini";
    QTest::newRow("plain file") << "2/client/lib/libvoice.so.4";
    QTest::newRow("compressed file") << "2/client/docs/manual.txt.gz";
}

void TestReleaseInstall::tamperedReleaseIsRefused()
{
    QFETCH(QString, victim);
    makeVersions();
    // Without deltas: with them, the manual would arrive as a patch and its whole file not at all.
    QVERIFY(buildRelease(2, v2, { "--previous", v1, "--compress", "auto", "--no-deltas" }));
    QVERIFY(TestFiles::copyTree(v1, install));

    // One byte changed after signing: in the ini a size digit, in a file a data byte.
    QByteArray data = TestFiles::readFile(mirror + "/" + victim);
    QVERIFY(!data.isEmpty());
    const int at = victim.endsWith(".ini") ? data.indexOf("::150000") + 2 : data.size() / 2;
    QVERIFY(at > 1);
    data[at] = data.at(at) == '1' ? '2' : char(data.at(at) ^ 0x20);
    QVERIFY(TestFiles::writeFile(mirror + "/" + victim, data));

    NginxServer nginx;
    QVERIFY2(nginx.start(mirror, 1), qPrintable(nginx.errorLog()));
    QVERIFY(MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0) }));
    const QMap<QString, QString> before = installedTree();

    const bool ini = victim.endsWith(".ini");
    EngineRun run;
    // The product ini is fetched again and again when its signature fails: the test gives up.
    if (ini)
        run.cancelOn(QStringLiteral("Could not verify the product ini file. Retrying"));
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd());
    const QString log = run.log();
    QVERIFY2(run.canceled() && !run.finished(), qPrintable(log));
    QVERIFY2(log.contains("Signature check failed for "), qPrintable(log));
    if (ini)
        QVERIFY2(!log.contains("Compiling download and replace list"), qPrintable(log));
    QCOMPARE(installedTree(), before);
}

QTEST_GUILESS_MAIN(TestReleaseInstall)
#include "tst_releaseinstall.moc"
