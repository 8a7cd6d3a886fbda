/*
 * Tests the checks that run after the plan and before any release file is downloaded, plus the
 * cleanup of leftovers from an earlier attempt. Each test writes a version-2 release under the
 * sandbox and serves it through nginx, which writes an access log. An EngineRun drives the engine.
 * refusedBeforeAnyDownload plants one fault per data row and expects cancellation with a matching
 * message. It then checks that no /2/client/ path was requested, that the install is unchanged
 * apart from update.ini, and that a second engine reuses the same session directory.
 * resumedRunDropsStalePreparedFiles plants a session holding prepared files, cancels once their
 * removal is logged, and then lets a fresh run install the release.
 */
#include <QtTest>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/configuration.h"
#include "app/updateinidata.h"
#include "engine/updateengine.h"
#include "support/accesslog.h"
#include "support/enginerun.h"
#include "support/installsandbox.h"
#include "support/mirrorsini.h"
#include "support/nginxserver.h"
#include "support/releasebuilder.h"
#include "support/scratchmount.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

using TestFiles::pattern;

// Whole runs through the engine against a real nginx that logs every request: what the checks
// between the plan and the downloads stop, they stop before a file of the release is fetched.
class TestInstallationChecks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void refusedBeforeAnyDownload_data();
    void refusedBeforeAnyDownload();
    void resumedRunDropsStalePreparedFiles();

private:
    // Logs every request to accessLog and lists only this server, over plain HTTP, in mirrors.ini.
    bool startNginx(NginxServer& nginx);
    // The URL paths nginx was asked for, in order.

    InstallSandbox* sandbox = nullptr;
    // All three paths lie inside the sandbox, so init recreates them and cleanup removes them with
    // it.
    QString install;
    QString mirror;
    QString accessLog;
};

void TestInstallationChecks::init()
{
    // Fixes the number format of the free-space message, which the pattern expects as "1.5 MB" and
    // "kB".
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    sandbox = new InstallSandbox;
    QVERIFY(sandbox->isValid());
    install = sandbox->installDir();
    mirror = sandbox->filePath("mirror");
    accessLog = sandbox->filePath("access.log");
    QVERIFY(QDir().mkpath(mirror));
    // Version-1 contents that the refused runs must leave untouched.
    QVERIFY(TestFiles::writeFiles(install, { { "readme.txt", "readme 1\n" }, { "bin/tool", "tool 1" } }));
}

void TestInstallationChecks::cleanup()
{
    delete sandbox;
    sandbox = nullptr;
}

bool TestInstallationChecks::startNginx(NginxServer& nginx)
{
    if (!nginx.start(mirror, 1, QStringLiteral("access_log %1;").arg(accessLog)))
        return false;
    return MirrorsIni::writeHttp(install + "/mirrors.ini", { nginx.url(0) });
}

void TestInstallationChecks::refusedBeforeAnyDownload_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected"); // a pattern for the message that ends the run; %T the session directory
    // The free figure depends on the mount, so the pattern accepts any number there, while the
    // needed size is fixed by data/big.pak.
    QTest::newRow("temporary directory too small") << "small tmpfs"
                                                   << "^Not enough free space for this update: the temporary "
                                                      "directory %T needs 1\\.5 MB, and [0-9.]+ kB are free; nothing "
                                                      "was downloaded$";
    // The plain bin/tool and bin/tool.gz, whose last argument makes it install as bin/tool, end up
    // as two entries in section client with one destination.
    QTest::newRow("two entries for one installed file")
        << "shared destination"
        << "^warning: product ini installs bin/tool twice \\(bin/tool in section client and bin/tool\\.gz in section "
           "client\\)$";
}

void TestInstallationChecks::refusedBeforeAnyDownload()
{
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "readme.txt", "readme 2\n");
    // 1500 × 1024 bytes, far more than the 256 KiB tmpfs below can hold, and reported as 1.5 MB.
    release.addFile("client", "data/big.pak", pattern(1500 * 1024, 'b'));
    if (fault == "shared destination") {
        release.addFile("client", "bin/tool", "tool 2");
        release.addCompressed("client", "bin/tool.gz", "another tool 2", "bin/tool");
    }
    QVERIFY(release.write());
    // Declared outside the if so the mount stays in place for the whole test; it is unmounted at
    // the end.
    ScratchMount tmpfs;
    if (fault == "small tmpfs") {
        if (!ScratchMount::unavailableReason().isEmpty())
            QSKIP(qPrintable(ScratchMount::unavailableReason()));
        // Room for the product ini and its signature, not for the release.
        QVERIFY2(tmpfs.mountTmpfs(sandbox->tempDir(), 256 * 1024), qPrintable(tmpfs.errors()));
    }
    NginxServer nginx;
    QVERIFY2(startNginx(nginx), qPrintable(nginx.errorLog()));
    // Taken after startNginx has written mirrors.ini, so the only difference allowed afterwards is
    // update.ini.
    const QMap<QString, QString> before = TreeSnapshot::of(install);

    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.waitForEnd(30000));
    QVERIFY2(run.canceled(), qPrintable(run.log()));
    const QString sessionDir = run.configuration().tempDir;
    // The session path is escaped before it replaces %T, so characters in it cannot act as regex
    // syntax.
    const QRegularExpression pattern(QString(expected).replace("%T", QRegularExpression::escape(sessionDir)));
    // The message that ends the run may be followed by one more, so both of the last two messages
    // are tried.
    QVERIFY2(pattern.match(run.messages().value(run.messages().size() - 2)).hasMatch()
                 || pattern.match(run.messages().last()).hasMatch(),
             qPrintable(run.log()));
    // Asked for: the product ini, its signature, the delta index probes; no file of the release.
    const QStringList asked = AccessLog::requests(accessLog);
    // Proves the run did reach the server, so the empty release check below means something.
    QVERIFY(asked.contains("/2/client_linux_amd64.ini"));
    for (const QString& path : asked)
        QVERIFY2(!path.startsWith("/2/client/"), qPrintable(asked.join(' ')));
    QMap<QString, QString> after = TreeSnapshot::of(install);
    after.remove("update.ini"); // the session record
    QCOMPARE(after, before);
    // The session stays for the next attempt, which uses the same directory.
    QVERIFY(QFileInfo(sessionDir).isDir());
    EngineRun again;
    QVERIFY(again.initialize());
    // A second engine that is only initialized picks the same session, and no other session
    // directory has been created beside it.
    QCOMPARE(again.configuration().tempDir, sessionDir);
    QCOMPARE(QDir(sandbox->tempDir()).entryList({ "corvela_temp_*" }, QDir::Dirs), QStringList { QFileInfo(sessionDir).fileName() });
    again.engine().cleanup();
    QVERIFY(tmpfs.unmount());
}

void TestInstallationChecks::resumedRunDropsStalePreparedFiles()
{
    ReleaseBuilder release(mirror, 2);
    release.addFile("client", "readme.txt", "readme 2\n");
    release.addCompressed("client", "bin/tool.gz", "tool 2", "bin/tool");
    QVERIFY(release.write());
    NginxServer nginx;
    QVERIFY2(startNginx(nginx), qPrintable(nginx.errorLog()));
    // An interrupted attempt of the same version left prepared files, one of them of a file this
    // run installs, with other content.
    const QString session = sandbox->tempDir() + "/corvela_temp_0";
    QVERIFY(QDir().mkpath(session));
    // Owner-only read, write and execute on the planted session directory.
    QVERIFY(QFile::setPermissions(session, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // bin/tool is prepared with content other than the release's "tool 2", and gone/old.dat
    // belongs to no file of the release.
    QVERIFY(TestFiles::writeFile(session + "/.corvela_prepared/bin/tool", "prepared by the attempt before"));
    QVERIFY(TestFiles::writeFile(session + "/.corvela_prepared/gone/old.dat", pattern(100000, 'o')));
    // Records this directory as the session for version 2, so the next run resumes in it.
    QVERIFY(UpdateIniData::modify(2, session, "client_linux_amd64"));

    EngineRun run;
    // Cancels as soon as the removal is logged, so the checks below see the effect of the removal
    // alone, before any download.
    run.cancelOn("Removed the prepared files of an earlier attempt");
    QVERIFY(run.start());
    // Confirms that the run resumed in the planted directory rather than creating a new one.
    QCOMPARE(run.configuration().tempDir, session);
    QVERIFY(run.waitForEnd(30000));
    QVERIFY2(run.canceled(), qPrintable(run.log()));
    // The whole prepared tree is gone, including the stale bin/tool and the unrelated
    // gone/old.dat.
    QVERIFY(!QFileInfo::exists(session + "/.corvela_prepared"));

    EngineRun resumed;
    QVERIFY(resumed.start());
    QVERIFY(resumed.waitForEnd(30000));
    QVERIFY2(resumed.finished(), qPrintable(resumed.log()));
    // The tool comes from the release and not from the stale prepared copy.
    QCOMPARE(TestFiles::readFile(install + "/bin/tool"), QByteArray("tool 2"));
    QCOMPARE(TestFiles::readFile(install + "/readme.txt"), QByteArray("readme 2\n"));
}

QTEST_GUILESS_MAIN(TestInstallationChecks)
#include "tst_installationchecks.moc"
