/*
 * Tests FileCopyTaskSpecification, which copies a source file to a destination, or moves it when
 * setMoveSource(true) is set. It records a CreateFile entry in an optional journal and reports its
 * end through TaskSpecification's state, progress and signals. Each test builds a tree in a
 * QTemporaryDir, runs the task, waits until the state leaves Running, and checks contents, mode,
 * inode, journal and messages. Failure cases compare TreeSnapshots taken before and after, so a
 * failed task must leave the tree as it was. Cases that need a second file system, a FUSE mount or
 * a faulty mount are skipped where these cannot be had.
 */
#include <QtTest>

#include <memory>

#include "fileops/filecopytaskspecification.h"
#include "fileops/journal/rollbackdatalist.h"
#include "support/powercutmount.h"
#include "support/scratchmount.h"
#include "support/taskend.h"
#include "support/testfiles.h"
#include "support/treesnapshot.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

class TestFileCopyTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void copiesAndJournals();
    void failure_data();
    void failure();
    void withoutJournal();
    void copyHasItsInstalledMode();
    void copyMakesNoOtherName_data();
    void copyMakesNoOtherName();
    void moveSource_data();
    void moveSource();
    void givenModeMovedOrCopied_data();
    void givenModeMovedOrCopied();
    void fullOrReadOnlyDestinationSaysWhy_data();
    void fullOrReadOnlyDestinationSaysWhy();
};

// A temporary directory on another file system than near (a tmpfs at /dev/shm), or null where
// there is none.
static QTemporaryDir* dirOnOtherFileSystem(const QString& near)
{
    // QTemporaryDir replaces the trailing XXXXXX with a unique name and creates that directory.
    auto dir = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/corvela-test-XXXXXX"));
    struct stat shm;
    // If /dev/shm is on the same device as near, a move from there would be a plain rename, and a
    // case about copying across file systems would test nothing.
    struct stat here;
    if (!dir->isValid() || ::stat("/dev/shm", &shm) != 0
        || ::stat(QFile::encodeName(near).constData(), &here) != 0 || shm.st_dev == here.st_dev)
        return nullptr;
    // Hands ownership to the caller, who wraps it in a QScopedPointer. On the early returns the
    // unique_ptr deletes the QTemporaryDir, which removes its directory.
    return dir.release();
}

void TestFileCopyTaskSpecification::copiesAndJournals()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/bin/tool"));
    const QString destination = root.filePath(QStringLiteral("install/bin/tool"));
    const QByteArray data = TestFiles::pattern(300000, 7919);
    QVERIFY(TestFiles::writeFile(source, data));
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, source, destination, nullptr, 0.9);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    // The state is still Running right after execute() returns, so the copy completes afterwards;
    // this is why QTRY_COMPARE waits for finished.
    QCOMPARE(task.getState(), TaskSpecification::Running);
    QTRY_COMPARE(finished.count(), 1);

    QCOMPARE(task.getState(), TaskSpecification::Finished);
    // Once finished, the progress equals the value given to the constructor, here 0.9.
    QCOMPARE(task.getProgress(), 0.9);
    QCOMPARE(messages.count(), 0);
    QCOMPARE(TestFiles::readFile(destination), data);
    QCOMPARE(journal.size(), 1);
    QCOMPARE(journal.entries().first().getOperation(), RollbackData::CreateFile);
    QCOMPARE(journal.entries().first().getFileName(), destination);
}

void TestFileCopyTaskSpecification::failure_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("reason");
    // An existing file or directory at the destination fails with the text for EEXIST, so the copy
    // never overwrites. A missing source gives the text for ENOENT.
    QTest::newRow("destination exists") << "file" << "File exists";
    QTest::newRow("directory at the destination") << "dir" << "File exists";
    QTest::newRow("source missing") << "nosource" << "No such file or directory";
}

void TestFileCopyTaskSpecification::failure()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, reason);
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/voice.so"));
    const QString destination = root.filePath(QStringLiteral("install/voice.so"));
    if (obstacle != QLatin1String("nosource"))
        QVERIFY(TestFiles::writeFile(source, "new"));
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
    if (obstacle == QLatin1String("file"))
        QVERIFY(TestFiles::writeFile(destination, "installed"));
    else if (obstacle == QLatin1String("dir"))
        QVERIFY(QDir().mkpath(destination));
    const auto before = TreeSnapshot::of(root.path());

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    // The result is read as the number of cancellations, the end state and the message texts.
    const TaskEnd end = TaskEnd::of(task);

    QCOMPARE(end.cancellations, 1);
    QCOMPARE(end.state, TaskSpecification::ErrorCanceled);
    QCOMPARE(end.messages,
             QStringList { QStringLiteral("Could not copy '%1' to '%2': %3").arg(source, destination, reason) });
    QVERIFY(journal.isEmpty());
    // Comparing the whole tree shows that the obstacle at the destination was neither replaced nor
    // removed, and that no partial copy is left.
    QCOMPARE(TreeSnapshot::of(root.path()), before);
}

void TestFileCopyTaskSpecification::withoutJournal()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("a"));
    const QString destination = root.filePath(QStringLiteral("b"));
    QVERIFY(TestFiles::writeFile(source, "abc"));
    // A null journal only skips the CreateFile entry; the copy is still made.
    FileCopyTaskSpecification task(nullptr, source, destination, nullptr, 1.0);
    task.execute();
    QTRY_COMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(destination), QByteArray("abc"));
}

// A download made under a permissive umask is open to everybody; its copy in the installation
// must not be. It takes its installed mode before it is flushed: a power cut must not leave a
// program behind that cannot be started.
void TestFileCopyTaskSpecification::copyHasItsInstalledMode()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/cv3client_linux_amd64"));
    const QString destination = root.filePath(QStringLiteral("cv3client_linux_amd64"));
    QVERIFY(TestFiles::writeFile(source, "tool"));
    // The source is 0666 and the umask is 0, so neither one restricts the result. The 0755 checked
    // below therefore comes from the task itself; keeping the source's mode would give 0666.
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), 0666), 0);
    FileCopyTaskSpecification task(nullptr, source, destination, nullptr, 1.0);
    const mode_t previous = ::umask(0);
    task.execute();
    // Using > Running relies on the end states being ordered after Running in the enum.
    QTRY_VERIFY(task.getState() > TaskSpecification::Running);
    ::umask(previous);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(destination), QByteArray("tool"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(destination).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0755);
}

// A helper file of another name beside the copy would outlive a power cut with nobody to remove
// it: the copy is written under its own name only. Every name created in the directory counts.
// On a FUSE file system there are no unnamed temporary files (O_TMPFILE): a helper file would
// show up there under a name of its own.
void TestFileCopyTaskSpecification::copyMakesNoOtherName_data()
{
    QTest::addColumn<bool>("onFuse");
    QTest::newRow("local directory") << false;
    QTest::newRow("FUSE file system") << true;
}

void TestFileCopyTaskSpecification::copyMakesNoOtherName()
{
    QFETCH(bool, onFuse);
    QTemporaryDir root;
    QScopedPointer<PowerCutMount> mount;
    QString installDir = root.filePath(QStringLiteral("install"));
    if (onFuse) {
        QString why;
        if (!PowerCutMount::available(&why))
            QSKIP(qPrintable(why));
        QVERIFY(QDir().mkpath(installDir));
        // Mounts a FUSE file system over installDir, so the destination directory is on it.
        mount.reset(new PowerCutMount(root.filePath(QStringLiteral("state")), installDir));
        QVERIFY2(mount->mount(), qPrintable(mount->errors()));
    }
    const QString source = root.filePath(QStringLiteral("tmp/libvoice.so"));
    const QString destination = installDir + QStringLiteral("/.corvela_new_libvoice.so");
    const QByteArray data = TestFiles::pattern(3 * 1024 * 1024 + 17, 7919);
    QVERIFY(TestFiles::writeFile(source, data));
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
    // Nonblocking, so the read loop below stops with -1 once the queue is drained instead of
    // blocking. The watch is added before execute(), so every name created in, or moved into, the
    // directory is recorded.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(QFileInfo(destination).path()).constData(),
                                IN_CREATE | IN_MOVED_TO) >= 0);

    FileCopyTaskSpecification task(nullptr, source, destination, nullptr, 1.0);
    task.execute();
    QTRY_VERIFY(task.getState() > TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(TestFiles::readFile(destination), data);

    QStringList created;
    // The buffer is aligned for inotify_event so that headers can be read in place.
    alignas(struct inotify_event) char events[16384];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            created << QFile::decodeName(event->name);
            // Each record is a header followed by len bytes of name, padding included, so the
            // offset advances by both.
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    ::close(watch);
    // Exactly one name, the destination's own. A helper file renamed into place would add its own
    // IN_CREATE entry ahead of the destination's IN_MOVED_TO.
    QCOMPARE(created, QStringList { QFileInfo(destination).fileName() });
    if (mount)
        QVERIFY(mount->unmount());
}

void TestFileCopyTaskSpecification::moveSource_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<bool>("sourceStays");
    // On one file system a successful move removes the source. Across file systems it is copied,
    // and the source stays.
    QTest::newRow("one file system: moved") << "same" << true << false;
    QTest::newRow("another file system: copied") << "tmpfs" << true << true;
    // If the destination name is taken, or the source is missing or a directory, the task fails.
    // The last column then records whether anything is at the source path.
    QTest::newRow("name taken") << "taken" << false << true;
    QTest::newRow("source missing") << "missing" << false << false;
    QTest::newRow("source is a directory") << "directory" << false << true;
}

void TestFileCopyTaskSpecification::moveSource()
{
    QFETCH(QString, situation);
    QFETCH(bool, succeeds);
    QFETCH(bool, sourceStays);
    QTemporaryDir root;
    QScopedPointer<QTemporaryDir> otherFileSystem;
    QString sourceDir = root.filePath(QStringLiteral("tmp/.corvela_prepared/lib"));
    if (situation == QLatin1String("tmpfs")) {
        otherFileSystem.reset(dirOnOtherFileSystem(root.path()));
        if (!otherFileSystem)
            QSKIP("no second file system at /dev/shm");
        sourceDir = otherFileSystem->path();
    }
    const QString source = sourceDir + QStringLiteral("/libvoice.so");
    const QString destination = root.filePath(QStringLiteral("install/lib/.corvela_new_libvoice.so"));
    const QByteArray data = TestFiles::pattern(200000, 7919);
    QVERIFY(QDir().mkpath(sourceDir));
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
    if (situation == QLatin1String("directory"))
        QVERIFY(QDir().mkpath(source));
    else if (situation != QLatin1String("missing"))
        QVERIFY(TestFiles::writeFile(source, data));
    // Prepared with its installed mode: a move keeps it, a copy sets it the same.
    ::chmod(QFile::encodeName(source).constData(), 0755);
    if (situation == QLatin1String("taken"))
        QVERIFY(TestFiles::writeFile(destination, "somebody's"));
    struct stat before;
    // False only in the missing row; it guards the inode comparison below.
    const bool hadSource = ::stat(QFile::encodeName(source).constData(), &before) == 0;

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    task.setMoveSource(true);
    task.execute();
    QTRY_VERIFY(task.getState() > TaskSpecification::Running);

    QCOMPARE(task.getState(), succeeds ? TaskSpecification::Finished : TaskSpecification::ErrorCanceled);
    QCOMPARE(QFileInfo::exists(source), sourceStays);
    if (succeeds) {
        QCOMPARE(TestFiles::readFile(destination), data);
        struct stat after;
        QCOMPARE(::stat(QFile::encodeName(destination).constData(), &after), 0);
        QCOMPARE(after.st_mode & 07777, mode_t(0755));
        // Moved: the very file; copied: a file of its own.
        QVERIFY(hadSource);
        // Same inode and device means the file was renamed, not copied. In the same-file-system
        // row this is true, which equals !sourceStays.
        QCOMPARE(after.st_ino == before.st_ino && after.st_dev == before.st_dev, !sourceStays);
        // Both successful rows make one journal entry, whether the file was moved or copied.
        QCOMPARE(journal.size(), 1);
    } else {
        QCOMPARE(journal.size(), 0);
        if (situation == QLatin1String("taken"))
            QCOMPARE(TestFiles::readFile(destination), QByteArray("somebody's"));
        else
            QVERIFY(!QFileInfo::exists(destination));
        // Where the source was a regular file, a failed task leaves its contents intact.
        if (situation != QLatin1String("missing") && situation != QLatin1String("directory"))
            QCOMPARE(TestFiles::readFile(source), data);
    }
}


void TestFileCopyTaskSpecification::givenModeMovedOrCopied_data()
{
    QTest::addColumn<bool>("otherFileSystem");
    QTest::addColumn<int>("sourceMode");
    QTest::addColumn<int>("mode");
    // A source mode that differs from the given one shows that setMode, not the source, decides
    // the result. The 0700 row checks that a mode that is already right is kept.
    QTest::newRow("moved, made executable") << false << 0640 << 0755;
    QTest::newRow("moved, executable bits taken away") << false << 0755 << 0644;
    QTest::newRow("moved, mode already right") << false << 0700 << 0700;
    QTest::newRow("copied from another file system, made executable") << true << 0640 << 0755;
    QTest::newRow("copied from another file system, executable bits taken away") << true << 0755 << 0644;
}

// A prepared file got its mode while the downloads ran; the replacement gives the mode it decides
// when it installs the file, before the file takes its name, whether it is moved or copied.
void TestFileCopyTaskSpecification::givenModeMovedOrCopied()
{
    QFETCH(bool, otherFileSystem);
    QFETCH(int, sourceMode);
    QFETCH(int, mode);
    QTemporaryDir root;
    QScopedPointer<QTemporaryDir> other;
    QString sourceDir = root.filePath(QStringLiteral("tmp/.corvela_prepared/bin"));
    if (otherFileSystem) {
        other.reset(dirOnOtherFileSystem(root.path()));
        if (!other)
            QSKIP("no second file system at /dev/shm");
        sourceDir = other->path();
    }
    // A name that no rule makes executable: only the given mode can.
    const QString source = sourceDir + QStringLiteral("/tool");
    const QString destination = root.filePath(QStringLiteral("install/bin/.corvela_new_tool"));
    QVERIFY(TestFiles::writeFile(source, "#!/bin/sh\n"));
    QVERIFY(QDir().mkpath(QFileInfo(destination).path()));
    QCOMPARE(::chmod(QFile::encodeName(source).constData(), mode_t(sourceMode)), 0);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(source).constData(), &before), 0);

    FileCopyTaskSpecification task(nullptr, source, destination, nullptr, 1.0);
    task.setMoveSource(true);
    // The given mode is applied to the installed file on either path. In the row that takes
    // executable bits away, a moved 0755 file ends up as 0644 on the same inode.
    task.setMode(unsigned(mode));
    task.execute();
    QTRY_VERIFY(task.getState() > TaskSpecification::Running);
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(destination).constData(), &after), 0);
    // Compared as octal strings, so a failure prints readable modes such as 755 and 644.
    QCOMPARE(QString::number(after.st_mode & 07777, 8), QString::number(mode, 8));
    // The inode is the same only when the file was moved within one file system.
    QCOMPARE(after.st_ino == before.st_ino && after.st_dev == before.st_dev, !otherFileSystem);
}

void TestFileCopyTaskSpecification::fullOrReadOnlyDestinationSaysWhy_data()
{
    // Adds the rows and the fault and reason columns that the test below fetches.
    ScratchMount::addFullOrReadOnlyRows();
}

void TestFileCopyTaskSpecification::fullOrReadOnlyDestinationSaysWhy()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    const QString unavailable = ScratchMount::unavailableReason();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("tmp/voice.so"));
    const QString installation = root.filePath(QStringLiteral("install"));
    // The source stays outside the faulty mount, so only writes at the destination meet the fault.
    const QString destination = installation + QStringLiteral("/voice.so");
    QVERIFY(TestFiles::writeFile(source, TestFiles::pattern(300000, 7919)));
    QVERIFY(QDir().mkpath(installation));
    ScratchMount mount;
    QVERIFY2(mount.mountFault(fault, installation, 64 * 1024), qPrintable(mount.errors()));

    RollbackDataList journal;
    FileCopyTaskSpecification task(&journal, source, destination, nullptr, 1.0);
    const TaskEnd end = TaskEnd::of(task);

    QCOMPARE(end.cancellations, 1);
    QCOMPARE(end.state, TaskSpecification::ErrorCanceled);
    QCOMPARE(end.messages,
             QStringList { QStringLiteral("Could not copy '%1' to '%2': %3").arg(source, destination, reason) });
    // The part that fitted is gone again.
    QVERIFY(!QFileInfo::exists(destination));
    QVERIFY(journal.isEmpty());
    // Unmounted last, after all the checks on the mounted tree have been made.
    QVERIFY(mount.unmount());
}

QTEST_GUILESS_MAIN(TestFileCopyTaskSpecification)
#include "tst_filecopytaskspecification.moc"
