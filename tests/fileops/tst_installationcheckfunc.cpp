/*
 * Exercises InstallationCheckFunc, the check that runs before anything is downloaded. It adds up
 * the space a plan needs in the temporary directory and in the installation and compares that with
 * each volume's free space. It also probes that every directory the plan writes in is writable,
 * and it removes prepared files left by an earlier attempt. Each test builds a FileSpecifications
 * plan inside the fresh base directory from init(), runs the check through run(), and compares the
 * result and the last message. Space figures come from an injected VolumeProbe with fixed block
 * size, device and free bytes. Other tests use real mounts or another user and are skipped where
 * those are unavailable.
 */
#include <QtTest>

#include "app/configuration.h"
#include "fileops/installationcheckfunc.h"
#include "plan/filespecifications.h"
#include "support/asuser.h"
#include "support/otheruser.h"
#include "support/scratchmount.h"
#include "support/testfiles.h"

#include <sys/stat.h>
#include <unistd.h>

class TestInstallationCheckFunc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void spaceFigures_data();
    void spaceFigures();
    void smallTmpfsIsTooSmall();
    void unwritableDirectories_data();
    void unwritableDirectories();
    void installationOfAnotherUser();
    void stalePreparedFilesGo();

private:
    // The default is VolumeInfo::of, the real volume query; spaceFigures passes a fake probe
    // instead.
    bool run(InstallationCheckFunc::VolumeProbe probe = VolumeInfo::of);
    // A plan with files of every kind, whose needs come out in whole 4 kB blocks (see spaceFigures).
    void fillPlan();

    // init() recreates this for each test function and data row, so every run starts with empty
    // install and temp directories.
    QScopedPointer<QTemporaryDir> base;
    QString install;
    QString temp;
    FileSpecifications plan;
    // Every text the check emitted during run(), in order.
    QStringList messages;
};

void TestInstallationCheckFunc::initTestCase()
{
    // The figures are written as this locale writes them, whatever the machine's.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestInstallationCheckFunc::init()
{
    base.reset(new QTemporaryDir);
    QVERIFY(base->isValid());
    install = base->filePath(QStringLiteral("install"));
    temp = base->filePath(QStringLiteral("temp"));
    QVERIFY(QDir().mkpath(install));
    QVERIFY(QDir().mkpath(temp));
    // plan and messages are members, so they must be emptied between test functions and data rows,
    // or entries would pile up.
    plan.clear();
    messages.clear();
}

bool TestInstallationCheckFunc::run(InstallationCheckFunc::VolumeProbe probe)
{
    // The connection lives only as long as func, so only this run's messages are collected.
    InstallationCheckFunc func(&plan, temp, install, std::move(probe));
    connect(&func, &ASyncFunc::message, this, [this](const QString& text) { messages << text; });
    return func.run();
}

void TestInstallationCheckFunc::fillPlan()
{
    FileDownloadSpecification download;
    FileReplaceSpecification replace;
    // Both specs are appended and then reused, so each entry keeps the fields set before it unless
    // they are overwritten; replace is reset before the third entry.
    download.section = replace.section = QStringLiteral("client");
    // Fetched now, plain: 5000 bytes, two blocks.
    download.fileName = replace.fileName = QStringLiteral("bin/a.bin");
    download.size = replace.downloadSize = 5000;
    plan.downloadList.append(download);
    plan.replaceList.append(replace);
    // Fetched now, packed: one block stored, three unpacked.
    download.fileName = replace.fileName = QStringLiteral("lib/b.gz");
    download.size = replace.downloadSize = 3000;
    // An unzipped name marks the download as a gzip to unpack. Its 3000 bytes round up to one
    // 4096-byte block, and the 10000 unpacked bytes need ceil(10000 / 4096) = 3 blocks.
    replace.unzippedFileName = QStringLiteral("lib/b");
    replace.unzippedSize = 10000;
    replace.unzippedMd5 = QStringLiteral("00");
    plan.downloadList.append(download);
    plan.replaceList.append(replace);
    // Left by an earlier run: installed, not fetched, not prepared; one block.
    replace = FileReplaceSpecification();
    replace.section = QStringLiteral("client");
    replace.fileName = QStringLiteral("c.txt");
    replace.downloadSize = 100;
    plan.replaceList.append(replace);
    // Rebuilt from a patch of one block: three blocks rebuilt, and installed.
    replace.fileName = QStringLiteral("d.so");
    replace.downloadSize = 9000;
    // sourceFile points at the rebuilt copy, and the rebuild entry links the installed path to
    // that same file; 9000 bytes are three blocks.
    replace.sourceFile = QStringLiteral(".corvela_deltas/rebuilt/d.so");
    plan.replaceList.append(replace);
    DeltaRebuildSpecification rebuild;
    rebuild.installedPath = QStringLiteral("d.so");
    rebuild.rebuiltFile = replace.sourceFile;
    plan.rebuildList.append(rebuild);
    FileDownloadSpecification patch;
    patch.section = QStringLiteral("deltas");
    patch.fileName = QStringLiteral("ab/d.so.zst");
    patch.localName = QStringLiteral(".corvela_deltas/ab/d.so.zst");
    patch.size = 200;
    // The patch is optional and belongs to the deltas section; its 200 bytes round up to one
    // block.
    patch.optional = true;
    plan.downloadList.append(patch);
}

void TestInstallationCheckFunc::spaceFigures_data()
{
    // Temporary directory: downloads 2 + 1 + 1 blocks, the rebuilt file 3, the unpacked file
    // prepared 3 (the plain one is not prepared across file systems): 10 blocks, 40960 bytes.
    // Installation: 2 + 3 + 1 + 3 = 9 blocks, 36864 bytes. On one file system the prepared file
    // moves into the installation: downloads, rebuilt and installed files, 16 blocks, 65536 bytes.
    // In the texts, %T stands for the temporary directory and %I for the installation.
    QTest::addColumn<bool>("oneFileSystem");
    QTest::addColumn<quint64>("temporaryFree");
    QTest::addColumn<quint64>("installationFree");
    QTest::addColumn<QString>("expected"); // the last message
    // 2^40 bytes, so this side never limits the row.
    const quint64 plenty = quint64(1) << 40;
    QTest::newRow("two file systems, each exactly enough")
        << false << quint64(40960) << quint64(36864)
        << "Space needed: 40.0 kB in %T (40.0 kB free), 36.0 kB in %I (36.0 kB free)";
    // Both figures would read 40.0 kB, so the expected message gives exact byte counts instead.
    QTest::newRow("temporary directory one byte short")
        << false << quint64(40959) << plenty
        << "Not enough free space for this update: the temporary directory %T needs 40960 bytes, and 40959 bytes "
           "are free; nothing was downloaded";
    // 1000 bytes is under 1 kB, so it stays in bytes, with the group separator of the locale set
    // in initTestCase.
    QTest::newRow("installation short")
        << false << plenty << quint64(1000)
        << "Not enough free space for this update: the installation %I needs 36.0 kB, and 1,000 bytes are free; "
           "nothing was downloaded";
    // Both sides go into one message, and each side picks its own unit: temp stays in kB, while
    // 36864 and 36863 would both read 36.0 kB and so appear as bytes.
    QTest::newRow("both short")
        << false << quint64(20480) << quint64(36863)
        << "Not enough free space for this update: the temporary directory %T needs 40.0 kB, and 20.0 kB are "
           "free; the installation %I needs 36864 bytes, and 36863 bytes are free; nothing was downloaded";
    // On one file system the needs add up: 10 + 9 blocks minus the 3 prepared blocks that move
    // across gives 16 blocks, 65536 bytes, 64.0 kB, checked once against the shared free space.
    QTest::newRow("one file system, exactly enough")
        << true << quint64(65536) << quint64(65536) << "Space needed: 64.0 kB in %T and %I (one file system), 64.0 kB free";
    // 50000 bytes covers 40960 or 36864 on its own but not the combined 65536; 50000 / 1024 gives
    // the 48.8 kB shown.
    QTest::newRow("one file system, room for either alone but not for both")
        << true << quint64(50000) << quint64(50000)
        << "Not enough free space: the temporary directory %T and the installation %I (one file system) need "
           "64.0 kB for this update, and 48.8 kB are free; nothing was downloaded";
}

void TestInstallationCheckFunc::spaceFigures()
{
    QFETCH(bool, oneFileSystem);
    QFETCH(quint64, temporaryFree);
    QFETCH(quint64, installationFree);
    QFETCH(QString, expected);
    fillPlan();
    const QString tempDir = temp;
    // Blocks are 4096 bytes. The temporary directory is device 1, and the installation is device 2
    // unless oneFileSystem also puts it on 1. Free bytes come from the row.
    const InstallationCheckFunc::VolumeProbe probe = [&](const QString& path) {
        VolumeInfo volume;
        volume.blockSize = 4096;
        // Only the exact temp path counts as temporary; any other path queried gets the
        // installation's figures.
        const bool isTemp = path == tempDir;
        volume.device = isTemp || oneFileSystem ? 1 : 2;
        volume.available = isTemp ? temporaryFree : installationFree;
        return volume;
    };
    const bool ok = run(probe);
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.last(), QString(expected).replace("%T", temp).replace("%I", install));
    // A row succeeds exactly when its last message is the "Space needed" summary.
    QCOMPARE(ok, expected.startsWith("Space needed"));
}

void TestInstallationCheckFunc::smallTmpfsIsTooSmall()
{
    const QString why = ScratchMount::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    ScratchMount mount;
    // A real tmpfs of 64 kB at temp, so the free space comes from the system rather than a fake
    // probe.
    QVERIFY2(mount.mountTmpfs(temp, 64 * 1024), qPrintable(mount.errors()));
    FileDownloadSpecification download;
    FileReplaceSpecification replace;
    download.section = replace.section = QStringLiteral("client");
    download.fileName = replace.fileName = QStringLiteral("big.bin");
    // One file of 1 MB needed, against 64 kB free.
    download.size = replace.downloadSize = 1024 * 1024;
    plan.downloadList.append(download);
    plan.replaceList.append(replace);

    QVERIFY(!run());
    // A real tmpfs of 64 kB: nothing in it yet, so all of it is free.
    QCOMPARE(messages.last(), QStringLiteral("Not enough free space for this update: the temporary directory %1 "
                                             "needs 1.0 MB, and 64.0 kB are free; nothing was downloaded")
                                  .arg(temp));
    QVERIFY(mount.unmount());
}

void TestInstallationCheckFunc::unwritableDirectories_data()
{
    QTest::addColumn<QString>("readOnly"); // relative to the test's base; empty: none
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QString>("named"); // the directory the message names; empty: it passes
    // Even the writable row has directories to make and a file to delete, so every kind of probe
    // runs and must clean up.
    QTest::newRow("everything writable") << "" << QStringList { "lib/x.so", "new/dir/y" } << QStringList { "old.txt" }
                                         << "";
    QTest::newRow("installation read-only") << "install" << QStringList { "x" } << QStringList() << "install";
    QTest::newRow("a subdirectory read-only") << "install/lib" << QStringList { "x", "lib/x.so" } << QStringList()
                                              << "install/lib";
    // lib/new/deeper does not exist yet; the expected message names install/lib, the nearest
    // existing directory.
    QTest::newRow("a directory to make inside a read-only one")
        << "install/lib" << QStringList { "lib/new/deeper/x.so" } << QStringList() << "install/lib";
    QTest::newRow("a file to delete in a read-only directory")
        << "install/lib" << QStringList { "x" } << QStringList { "lib/old.so" } << "install/lib";
    // install/lib is read-only, but the plan writes only x at the top, so the check passes: only
    // directories the plan touches are probed.
    QTest::newRow("read-only directory the plan does not touch") << "install/lib" << QStringList { "x" }
                                                                 << QStringList() << "";
    QTest::newRow("temporary directory read-only") << "temp" << QStringList { "x" } << QStringList() << "temp";
}

void TestInstallationCheckFunc::unwritableDirectories()
{
    QFETCH(QString, readOnly);
    QFETCH(QStringList, installed);
    QFETCH(QStringList, deleted);
    QFETCH(QString, named);
    if (!readOnly.isEmpty() && !ScratchMount::unavailableReason().isEmpty())
        QSKIP(qPrintable(ScratchMount::unavailableReason()));
    // lib and lib/old.so exist in every row, so rows can make lib read-only and delete old.so
    // inside it.
    QVERIFY(QDir().mkpath(install + "/lib"));
    QVERIFY(TestFiles::writeFile(install + "/lib/old.so", "old"));
    for (const QString& path : installed) {
        FileReplaceSpecification replace;
        replace.fileName = path;
        // Only fileName is set; these specs serve only to name the paths the plan writes.
        plan.replaceList.append(replace);
    }
    plan.deleteList = deleted;
    ScratchMount mount;
    if (!readOnly.isEmpty())
        QVERIFY2(mount.mountReadOnly(base->filePath(readOnly)), qPrintable(mount.errors()));

    const bool ok = run();
    // The unmount comes before any check that could return early, so a failing row cannot leave a
    // read-only mount behind.
    QVERIFY(mount.unmount());
    if (named.isEmpty()) {
        QVERIFY2(ok, qPrintable(messages.join('\n')));
        // The probes leave nothing behind.
        QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList { "lib" });
        QCOMPARE(QDir(temp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        return;
    }
    QVERIFY(!ok);
    // The message names the directory that refused, followed by the system's reason.
    QCOMPARE(messages.last(), QStringLiteral("Cannot write in %1: Read-only file system; nothing was downloaded")
                                  .arg(base->filePath(named)));
}

void TestInstallationCheckFunc::installationOfAnotherUser()
{
    const QString why = OtherUser::unavailableReason();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    // Root's installation, which the other user may enter and read but not change; its own
    // temporary directory.
    QVERIFY(OtherUser::openWayTo(install));
    // Mode 0755: only the owner may write, while group and others may only list and enter.
    QVERIFY(QFile::setPermissions(install, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther));
    // The temporary directory is handed to the other user, so only the installation is unwritable
    // for it.
    QVERIFY(::chown(QFile::encodeName(temp).constData(), OtherUser::uid, OtherUser::uid) == 0);
    FileReplaceSpecification replace;
    replace.fileName = QStringLiteral("x");
    plan.replaceList.append(replace);

    // The check runs as the other user, and its outcome travels back as one string: 0 or 1, then
    // each message on its own line.
    const QString result = AsUser::call(OtherUser::uid, OtherUser::uid, [this] {
        InstallationCheckFunc func(&plan, temp, install);
        QStringList texts;
        QObject::connect(&func, &ASyncFunc::message, [&texts](const QString& text) { texts << text; });
        const bool ok = func.run(); // before the texts are read
        return QString::number(ok) + QLatin1Char('\n') + texts.join(QLatin1Char('\n'));
    });
    // The check fails on the installation alone, with the system's permission error.
    QCOMPARE(result, QStringLiteral("0\nCannot write in %1: Permission denied; nothing was downloaded").arg(install));
    // The failed probe left nothing in the installation.
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

void TestInstallationCheckFunc::stalePreparedFilesGo()
{
    // Prepared by an interrupted run; a resumed run prepares only what it fetches itself.
    QVERIFY(TestFiles::writeFile(temp + "/.corvela_prepared/lib/x.so", "prepared"));
    // The download itself must survive; only the prepared tree is cleared.
    QVERIFY(TestFiles::writeFile(temp + "/lib/x.so.gz", "download"));
    FileReplaceSpecification replace;
    replace.fileName = QStringLiteral("lib/x.so.gz");
    replace.unzippedFileName = QStringLiteral("lib/x.so");
    plan.replaceList.append(replace);

    QVERIFY(run());
    // The whole .corvela_prepared directory goes, not just the file inside it.
    QVERIFY(!QFileInfo::exists(temp + "/.corvela_prepared"));
    QCOMPARE(TestFiles::readFile(temp + "/lib/x.so.gz"), QByteArray("download"));
    QVERIFY(messages.contains("Removed the prepared files of an earlier attempt"));

    // Nothing to remove: nothing said.
    messages.clear();
    // A second run finds nothing stale, so no message mentions prepared files.
    QVERIFY(run());
    QVERIFY(!messages.join('\n').contains("prepared"));
}

QTEST_GUILESS_MAIN(TestInstallationCheckFunc)
#include "tst_installationcheckfunc.moc"
