/*
 * Checks a mounted file system that models a disk losing power: after a cut, only what was made
 * durable survives. init gives each test a fresh temporary directory and a PowerCutMount over it,
 * and cleanup always unmounts. prepare builds a starting tree and makes it durable by unmounting
 * and mounting again. A test then changes the tree with real system calls through path, triggers
 * the cut through the mount (cutNow, or cutAfter a chosen count of durable points), unmounts, and
 * compares liveTree, read from livePath, with the tree the durability rules predict.
 */
#include <QtTest>

#include <QDirIterator>
#include <QTemporaryDir>

#include "support/powercutmount.h"
#include "support/testuser.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The modelled disk of the power-cut tests, checked with real system calls through a real mount:
// only what was made durable (file data by fsync of the file, names by fsync of their directory)
// survives a cut, the power goes exactly after the chosen durable point, and nothing works after it.
class TestPowerCutFs : public QObject
{
    Q_OBJECT

public:
    // Each scenario is one change made by act. survivesCut_data pairs it with the tree expected
    // after the cut.
    enum Scenario {
        NothingChanged,
        UnsyncedWrite,
        SyncedWrite,
        SyncedDataOfUnsyncedNewName,
        UnsyncedDataOfSyncedNewName,
        NewFileFullySynced,
        RenameWithoutDirSync,
        RenameWithDirSync,
        RenameOverWithDirSync,
        ExchangeWithDirSync,
        NoReplaceRenameWithDirSync,
        UnlinkWithoutDirSync,
        UnlinkWithDirSync,
        MkdirWithoutParentSync,
        MkdirWithParentSync,
        RmdirWithParentSync,
        HardLinkWithDirSync,
        SymlinkWithDirSync,
        CrossDirRenameTargetSynced,
        CrossDirRenameBothSynced,
        WriteAfterSyncLost,
        TruncateWithoutSync,
        TemporaryDirEmptied,
    };
    Q_ENUM(Scenario)

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void survivesCut_data();
    void survivesCut();
    void modeIsDurableWithFileSync();
    void countsEveryDurablePoint();
    void cutAfterPointFailsEverything();
    void remountAfterCutIsDurable();
    void newNamesBelongToTheirMaker();

private:
    QString path(const QString& relative) const { return mount->filePath(relative); }
    bool prepare();
    void act(Scenario scenario);
    QStringList liveTree() const;

    // Both pointers are reset in cleanup, the mount before the directory it lives in.
    QScopedPointer<QTemporaryDir> base;
    QScopedPointer<PowerCutMount> mount;
};

namespace {

// Writes the data in a single write call and fsyncs if asked. It returns true only if the full
// size was written, the requested sync succeeded and close succeeded. The default flags replace
// any existing content.
bool writeAt(const QString& path, const QByteArray& data, bool sync, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    if (sync)
        ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// As the updater does it: open(2) of the directory without O_DIRECTORY, then fsync.
int syncPath(const QString& path, bool data = false)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return errno;
    const int rc = data ? ::fdatasync(fd) : ::fsync(fd);
    // errno is captured before close, which could overwrite it. The return value is 0 or the errno
    // of the failed sync; a failed open returns its own errno.
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

QByteArray readAt(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as a marker string rather than as empty bytes, so a
    // missing file never compares equal to an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A path for the C library, alive until the end of the call it is passed to.
struct NativePath
{
    // The conversion gives a pointer into the temporary's bytes. That pointer is valid until the
    // end of the full expression, which covers the system call it is passed to.
    QByteArray bytes;
    operator const char*() const { return bytes.constData(); }
};

NativePath encoded(const QString& path)
{
    return { QFile::encodeName(path) };
}

}

void TestPowerCutFs::initTestCase()
{
    QString why;
    // The whole test case is skipped, with the reason, when the mount cannot be used on this
    // machine.
    if (!PowerCutMount::available(&why))
        QSKIP(qPrintable(why));
}

void TestPowerCutFs::init()
{
    base.reset(new QTemporaryDir);
    QVERIFY(base->isValid());
    // The directory named in the list, "tmp", comes back empty after a cut: tmp/t from prepare and
    // the synced tmp/u are both absent from the expected trees.
    mount.reset(new PowerCutMount(base->filePath("state"), base->filePath("mnt"), { "tmp" }));
    QVERIFY2(mount->mount(), qPrintable(mount->errors()));
}

void TestPowerCutFs::cleanup()
{
    // Never a mount left behind, whatever failed.
    if (mount)
        QVERIFY2(mount->unmount() || QTest::currentTestFailed(), qPrintable(mount->errors()));
    mount.reset();
    base.reset();
}

// The tree everything starts from, made durable by a remount.
bool TestPowerCutFs::prepare()
{
    // The closing unmount and mount make the whole tree durable, and durablePoints counts from 0
    // afterwards, as countsEveryDurablePoint checks.
    return QDir().mkpath(path("d/sub")) && QDir().mkpath(path("e")) && QDir().mkpath(path("tmp"))
           && writeAt(path("d/f"), "old f", false) && writeAt(path("d/g"), "old g", false)
           && writeAt(path("tmp/t"), "temp", false) && mount->unmount() && mount->mount();
}

QStringList TestPowerCutFs::liveTree() const
{
    QStringList tree;
    const QString root = mount->livePath();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = file.mid(root.size() + 1);
        if (info.isSymLink())
            tree << name + " -> " + info.symLinkTarget().mid(info.symLinkTarget().lastIndexOf('/') + 1);
        else if (info.isDir())
            tree << name + "/";
        else
            tree << name + "=" + QString::fromUtf8(readAt(file));
    }
    // Sorting removes any dependence on directory iteration order.
    tree.sort();
    return tree;
}

void TestPowerCutFs::act(Scenario scenario)
{
    switch (scenario) {
    case NothingChanged:
        break;
    case UnsyncedWrite:
        QVERIFY(writeAt(path("d/f"), "new f", false));
        QCOMPARE(readAt(path("d/f")), QByteArray("new f")); // passed through until the cut
        break;
    case SyncedWrite:
        QVERIFY(writeAt(path("d/f"), "new f", true));
        break;
    case SyncedDataOfUnsyncedNewName:
        QVERIFY(writeAt(path("d/n"), "new n", true));
        // The file synced is d/f, not d/n and not the directory d, so the name d/n is never made
        // durable.
        QCOMPARE(syncPath(path("d/f")), 0); // another file's sync does not help
        break;
    case UnsyncedDataOfSyncedNewName:
        QVERIFY(writeAt(path("d/n"), "new n", false));
        // The name is durable but the data is not, so d/n survives as an empty file.
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case NewFileFullySynced:
        QVERIFY(writeAt(path("d/n"), "new n", true));
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case RenameWithoutDirSync:
        QCOMPARE(::rename(encoded(path("d/f")), encoded(path("d/h"))), 0);
        // Syncing the renamed file does not make the rename durable, so the old name d/f comes
        // back.
        QCOMPARE(syncPath(path("d/h")), 0);
        break;
    case RenameWithDirSync:
        QCOMPARE(::rename(encoded(path("d/f")), encoded(path("d/h"))), 0);
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case RenameOverWithDirSync:
        QCOMPARE(::rename(encoded(path("d/f")), encoded(path("d/g"))), 0);
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case ExchangeWithDirSync:
        QCOMPARE(::renameat2(AT_FDCWD, encoded(path("d/f")), AT_FDCWD, encoded(path("d/g")), RENAME_EXCHANGE), 0);
        QCOMPARE(readAt(path("d/f")), QByteArray("old g"));
        QCOMPARE(syncPath(path("d"), true), 0);
        break;
    case NoReplaceRenameWithDirSync:
        // With RENAME_NOREPLACE the existing target is refused with EEXIST and d/f stays in place;
        // the rename to the free name h then succeeds.
        QCOMPARE(::renameat2(AT_FDCWD, encoded(path("d/f")), AT_FDCWD, encoded(path("d/g")), RENAME_NOREPLACE), -1);
        QCOMPARE(errno, EEXIST);
        QCOMPARE(::renameat2(AT_FDCWD, encoded(path("d/f")), AT_FDCWD, encoded(path("d/h")), RENAME_NOREPLACE), 0);
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case UnlinkWithoutDirSync:
        QCOMPARE(::unlink(encoded(path("d/f"))), 0);
        QVERIFY(writeAt(path("d/f2"), QByteArray(5000, 'x'), true)); // may take the freed inode number
        break;
    case UnlinkWithDirSync:
        QCOMPARE(::unlink(encoded(path("d/f"))), 0);
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case MkdirWithoutParentSync:
        QCOMPARE(::mkdir(encoded(path("d/new")), 0755), 0);
        // Syncing the new directory itself does not make its name durable in d.
        QCOMPARE(syncPath(path("d/new")), 0);
        break;
    case MkdirWithParentSync:
        QCOMPARE(::mkdir(encoded(path("d/new")), 0755), 0);
        QVERIFY(writeAt(path("d/new/x"), "x", true));
        QCOMPARE(syncPath(path("d")), 0); // the new directory's own entries are not synced
        break;
    case RmdirWithParentSync:
        QCOMPARE(::rmdir(encoded(path("d/sub"))), 0);
        QCOMPARE(::rmdir(encoded(path("e"))), 0);
        // Only d/sub's removal becomes durable. The root is not synced, so "e" reappears after the
        // cut.
        QCOMPARE(syncPath(path("d")), 0); // the root, which held "e", is not synced
        break;
    case HardLinkWithDirSync: {
        QCOMPARE(::link(encoded(path("d/f")), encoded(path("e/l"))), 0);
        QCOMPARE(syncPath(path("e")), 0);
        struct stat st;
        QCOMPARE(::stat(encoded(path("d/f")), &st), 0);
        QCOMPARE(st.st_nlink, nlink_t(2)); // the model's own link is not shown
        break;
    }
    case SymlinkWithDirSync:
        QCOMPARE(::symlink("f", encoded(path("d/s"))), 0);
        // The relative target resolves inside d, so reading the link reads d/f.
        QCOMPARE(readAt(path("d/s")), QByteArray("old f"));
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case CrossDirRenameTargetSynced:
        QCOMPARE(::rename(encoded(path("d/f")), encoded(path("e/f"))), 0);
        // Only the target directory is synced, so e/f becomes durable while the removal of d/f
        // does not: the file has both names after the cut.
        QCOMPARE(syncPath(path("e")), 0);
        break;
    case CrossDirRenameBothSynced:
        QCOMPARE(::rename(encoded(path("d/f")), encoded(path("e/f"))), 0);
        QCOMPARE(syncPath(path("e")), 0);
        QCOMPARE(syncPath(path("d")), 0);
        break;
    case WriteAfterSyncLost:
        QVERIFY(writeAt(path("d/f"), "synced", true));
        // The appended text is readable until the cut, but only the synced part survives it.
        QVERIFY(writeAt(path("d/f"), " and more", false, O_WRONLY | O_APPEND));
        QCOMPARE(readAt(path("d/f")), QByteArray("synced and more"));
        break;
    case TruncateWithoutSync:
        // Both the shortening to 2 bytes and the truncation to empty are unsynced, so both files
        // return to their old content.
        QCOMPARE(::truncate(encoded(path("d/f")), 2), 0);
        QVERIFY(writeAt(path("d/g"), "", false)); // O_TRUNC
        break;
    case TemporaryDirEmptied:
        // Even a file that is synced, in a synced directory, is gone after the cut, because this
        // directory is emptied.
        QVERIFY(writeAt(path("tmp/u"), "temp u", true));
        QCOMPARE(syncPath(path("tmp")), 0);
        break;
    }
}

void TestPowerCutFs::survivesCut_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<QStringList>("expected");

    const QStringList start { "d/", "d/f=old f", "d/g=old g", "d/sub/", "e/", "tmp/" };
    // Builds the expected tree from start by removing and adding entries. For example,
    // with({"d/f=old f"}, {"d/f=new f"}) replaces f's content.
    const auto with = [&](const QStringList& removed, const QStringList& added) {
        QStringList tree = start;
        for (const QString& entry : removed)
            tree.removeAll(entry);
        tree << added;
        tree.sort();
        return tree;
    };
    QTest::newRow("nothing changed") << NothingChanged << start;
    QTest::newRow("write without fsync is lost") << UnsyncedWrite << start;
    QTest::newRow("write with fsync is kept") << SyncedWrite << with({ "d/f=old f" }, { "d/f=new f" });
    QTest::newRow("new file synced, its directory not: gone") << SyncedDataOfUnsyncedNewName << start;
    QTest::newRow("new file's directory synced, its data not: empty")
        << UnsyncedDataOfSyncedNewName << with({}, { "d/n=" });
    QTest::newRow("new file and directory synced") << NewFileFullySynced << with({}, { "d/n=new n" });
    QTest::newRow("rename without directory fsync: old name") << RenameWithoutDirSync << start;
    QTest::newRow("rename with directory fsync: new name")
        << RenameWithDirSync << with({ "d/f=old f" }, { "d/h=old f" });
    QTest::newRow("rename over a file with directory fsync")
        << RenameOverWithDirSync << with({ "d/f=old f", "d/g=old g" }, { "d/g=old f" });
    QTest::newRow("exchange with directory fdatasync")
        << ExchangeWithDirSync << with({ "d/f=old f", "d/g=old g" }, { "d/f=old g", "d/g=old f" });
    QTest::newRow("rename without replacing") << NoReplaceRenameWithDirSync << with({ "d/f=old f" }, { "d/h=old f" });
    QTest::newRow("unlink without directory fsync: back") << UnlinkWithoutDirSync << start;
    QTest::newRow("unlink with directory fsync: gone") << UnlinkWithDirSync << with({ "d/f=old f" }, {});
    QTest::newRow("mkdir without parent fsync: gone") << MkdirWithoutParentSync << start;
    QTest::newRow("mkdir with parent fsync: there, empty") << MkdirWithParentSync << with({}, { "d/new/" });
    QTest::newRow("rmdir: gone where the parent was synced")
        << RmdirWithParentSync << with({ "d/sub/" }, {});
    QTest::newRow("hard link") << HardLinkWithDirSync << with({}, { "e/l=old f" });
    QTest::newRow("symbolic link") << SymlinkWithDirSync << with({}, { "d/s -> f" });
    QTest::newRow("rename across directories, target synced: both names")
        << CrossDirRenameTargetSynced << with({}, { "e/f=old f" });
    QTest::newRow("rename across directories, both synced")
        << CrossDirRenameBothSynced << with({ "d/f=old f" }, { "e/f=old f" });
    QTest::newRow("write after the last fsync is lost")
        << WriteAfterSyncLost << with({ "d/f=old f" }, { "d/f=synced" });
    QTest::newRow("truncation without fsync is lost") << TruncateWithoutSync << start;
    QTest::newRow("temporary directory emptied at boot") << TemporaryDirEmptied << start;
}

void TestPowerCutFs::survivesCut()
{
    QFETCH(Scenario, scenario);
    QFETCH(QStringList, expected);
    QVERIFY(prepare());
    act(scenario);
    // A failed check inside act returns only from act, so the test stops here rather than cutting
    // the power over a half-done change.
    if (QTest::currentTestFailed())
        return;
    QVERIFY(mount->cutNow());
    QVERIFY(mount->powerCut());
    QVERIFY2(mount->unmount(), qPrintable(mount->errors()));
    QCOMPARE(liveTree(), expected);
}

void TestPowerCutFs::modeIsDurableWithFileSync()
{
    QVERIFY(prepare());
    // The chmod of d/f is never synced, so its owner execute bit is lost. d/g's mode becomes
    // durable through the sync of the file itself, not through the sync of the directory.
    QCOMPARE(::chmod(encoded(path("d/f")), 0755), 0); // not synced
    QCOMPARE(::chmod(encoded(path("d/g")), 0700), 0);
    QCOMPARE(syncPath(path("d/g")), 0);
    QCOMPARE(syncPath(path("d")), 0); // names only
    QVERIFY(mount->cutNow());
    QVERIFY(mount->unmount());
    QCOMPARE(QFileInfo(mount->livePath() + "/d/f").permissions() & QFileDevice::ExeOwner, QFileDevice::Permissions());
    QCOMPARE(QFileInfo(mount->livePath() + "/d/g").permissions() & QFileDevice::ExeOwner, QFileDevice::ExeOwner);
    // d/g keeps 0700: owner execute is set and read by others is clear.
    QCOMPARE(QFileInfo(mount->livePath() + "/d/g").permissions() & QFileDevice::ReadOther, QFileDevice::Permissions());
}

void TestPowerCutFs::countsEveryDurablePoint()
{
    QVERIFY(prepare());
    QCOMPARE(mount->durablePoints(), 0);
    // None of these is a durable point.
    QVERIFY(writeAt(path("d/n"), "n", false));
    QCOMPARE(::rename(encoded(path("d/n")), encoded(path("d/m"))), 0);
    QCOMPARE(::mkdir(encoded(path("d/x")), 0755), 0);
    QCOMPARE(::unlink(encoded(path("d/m"))), 0);
    QCOMPARE(mount->durablePoints(), 0);

    QVERIFY(writeAt(path("d/n"), "n", true));         // 1: fsync of a file
    // An fdatasync through a read-only descriptor counts as a durable point too.
    QCOMPARE(syncPath(path("d/f"), true), 0);         // 2: fdatasync of a file opened for reading
    QCOMPARE(syncPath(path("d")), 0);                 // 3: a directory by open(2)
    const int dir = ::open(encoded(path("e")), O_RDONLY | O_DIRECTORY);
    QVERIFY(dir >= 0);
    QCOMPARE(::fsync(dir), 0);                        // 4
    // Each sync call counts, even when nothing changed since the last one.
    QCOMPARE(::fsync(dir), 0);                        // 5: again, with nothing new
    ::close(dir);
    QCOMPARE(syncPath(mount->path()), 0);             // 6: the root
    QCOMPARE(mount->durablePoints(), 6);

    const QStringList log = mount->durableLog();
    // Each log entry is the point's number, the kind of sync and the path from the mount root. A
    // directory sync shows as fsyncdir, whether the directory was opened with or without
    // O_DIRECTORY.
    QCOMPARE(log, QStringList({ "1 fsync /d/n", "2 fdatasync /d/f", "3 fsyncdir /d", "4 fsyncdir /e",
                                "5 fsyncdir /e", "6 fsyncdir /" }));
}

void TestPowerCutFs::cutAfterPointFailsEverything()
{
    QVERIFY(prepare());
    // The cut is set to fall right after the third durable point.
    QVERIFY(mount->cutAfter(3));
    QVERIFY(writeAt(path("d/a"), "a", true));         // 1
    QVERIFY(writeAt(path("d/b"), "b", true));         // 2
    QCOMPARE(syncPath(path("d")), 0);                 // 3: the last one to succeed
    QVERIFY(mount->powerCut());
    // From here every call fails with EIO: syncs, creating a file, stat and mkdir alike.
    QCOMPARE(syncPath(path("d")), EIO);
    QVERIFY(!writeAt(path("d/c"), "c", false));
    struct stat st;
    QCOMPARE(::stat(encoded(path("d/f")), &st), -1);
    QCOMPARE(errno, EIO);
    QCOMPARE(::mkdir(encoded(path("d/y")), 0755), -1);
    QCOMPARE(errno, EIO);
    // The sync that failed after the cut is not counted.
    QCOMPARE(mount->durablePoints(), 3);
    QVERIFY(mount->unmount());
    // d/a and d/b survive because their data (points 1 and 2) and their names in d (point 3) were
    // made durable before the cut.
    QCOMPARE(liveTree(), QStringList({ "d/", "d/a=a", "d/b=b", "d/f=old f", "d/g=old g", "d/sub/", "e/", "tmp/" }));
}

void TestPowerCutFs::remountAfterCutIsDurable()
{
    QVERIFY(prepare());
    QVERIFY(writeAt(path("d/n"), "n", true));
    QCOMPARE(syncPath(path("d")), 0);
    QVERIFY(writeAt(path("d/f"), "lost", false));
    QVERIFY(mount->cutNow());
    QVERIFY(mount->unmount());
    QVERIFY2(mount->mount(), qPrintable(mount->errors()));
    // The count restarts with each mount.
    QCOMPARE(mount->durablePoints(), 0);
    QVERIFY(mount->powerOn());
    // The unsynced "lost" write is gone, while d/n, whose data and name were both synced, is back.
    QCOMPARE(readAt(path("d/f")), QByteArray("old f"));
    QCOMPARE(readAt(path("d/n")), QByteArray("n"));
    // What came back is durable as it is: a cut now changes nothing.
    const QStringList before = liveTree();
    QVERIFY(mount->cutNow());
    QVERIFY(mount->unmount());
    QCOMPARE(liveTree(), before);
}

// The file system runs as root; what an ordinary user makes through it is the user's, as on a
// disk, or the user's program could not write what it just made. What was there stays whose it was.
void TestPowerCutFs::newNamesBelongToTheirMaker()
{
    // Skipped unless an ordinary test user is available to run the shell commands.
    const QString unavailable = TestUser::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QVERIFY(prepare());
    // d is handed to the user and the path to it is opened, so the user's shell can create entries
    // in it.
    QVERIFY(TestUser::handOver(path("d")) && TestUser::openWayTo(path("d")));
    QVERIFY(writeAt(path("d/shared"), "root's", false));
    // d/shared stays owned by root but is writable by everyone, so the user's append can be
    // checked not to change its owner.
    QCOMPARE(::chmod(encoded(path("d/shared")), 0666), 0);

    QProcess user;
    TestUser::startAs(user);
    user.setWorkingDirectory(path("d"));
    // set -e stops at the first failing command, so exit code 0 means every step ran: a directory,
    // a file written twice, a symlink, a fifo and an append to root's file.
    user.start("/bin/sh", { "-c", "set -e; mkdir u; echo made > u/f; echo more >> u/f; ln -s f u/l; mkfifo u/p; "
                                  "echo appended >> shared" });
    QVERIFY(user.waitForFinished(10000));
    QVERIFY2(user.exitStatus() == QProcess::NormalExit && user.exitCode() == 0, user.readAllStandardError().constData());
    QVERIFY2(mount->unmount(), qPrintable(mount->errors()));

    for (const char* name : { "d/u", "d/u/f", "d/u/l", "d/u/p" }) {
        struct stat st;
        QCOMPARE(::lstat(encoded(mount->livePath() + "/" + name), &st), 0);
        // lstat checks the symlink's own owner, not that of its target.
        QVERIFY2(st.st_uid == TestUser::uid() && st.st_gid == TestUser::gid(), name);
    }
    struct stat st;
    QCOMPARE(::lstat(encoded(mount->livePath() + "/d/shared"), &st), 0);
    // The user's append leaves root as the owner of the file that was already there.
    QCOMPARE(st.st_uid, uid_t(0));
    QCOMPARE(readAt(mount->livePath() + "/d/u/f"), QByteArray("made\nmore\n"));
    QCOMPARE(readAt(mount->livePath() + "/d/shared"), QByteArray("root'sappended\n"));
}

QTEST_GUILESS_MAIN(TestPowerCutFs)
#include "tst_powercutfs.moc"
