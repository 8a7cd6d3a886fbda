/*
 * Tests NewFile's exclusive creation, commit and probe on real files in one temporary directory.
 * Flushes go through countedFlush, which init installs with FileSync::setFlushCall after zeroing
 * its two counters, so each test can count flushes or make them fail. cleanup passes nullptr to
 * the same call. Creation must refuse any name that is already taken, including a dangling link,
 * without touching what stands there. A NewFile that is destroyed without a successful commit must
 * leave no file behind, and a failed flush during commit counts as a failed commit.
 */
#include <QtTest>

#include "fileops/durable/filesync.h"
#include "fileops/durable/newfile.h"
#include "support/testfiles.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The flushes the code under test asks for, counted; failing with failWith when it is not 0.
int flushes = 0;
// When non-zero, countedFlush sets errno to this value and returns -1 without flushing, so the
// commit sees a real-looking failure such as EIO.
int failWith = 0;

// The flush hook under test. It counts the call before choosing to fail, so failing flushes are
// counted too.
int countedFlush(int fd)
{
    ++flushes;
    if (failWith != 0) {
        errno = failWith;
        return -1;
    }
    // On success the real fsync still runs, so commits in these tests are actually flushed.
    return ::fsync(fd);
}
}

class TestNewFile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void takenNameIsRefused_data();
    void takenNameIsRefused();
    void commitKeepsTheFile_data();
    void commitKeepsTheFile();
    void uncommittedFileIsRemoved();
    void failedFlushRemovesTheFile();
    void writesAtOffsets();
    void probeLeavesNothing();

private:
    // One directory serves every test and data row, so each row builds its file names from its own
    // data tag or value to avoid finding an earlier row's file.
    QTemporaryDir dir;
};

// Qt runs this before each test function and before each data row, so counts and failures never
// carry over between rows.
void TestNewFile::init()
{
    flushes = 0;
    failWith = 0;
    FileSync::setFlushCall(&countedFlush);
}

void TestNewFile::cleanup()
{
    FileSync::setFlushCall(nullptr);
}

void TestNewFile::takenNameIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << "file";
    // The link points at a name that does not exist. The check further down makes sure create did
    // not follow the link and make that target.
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("directory") << "dir";
}

void TestNewFile::takenNameIsRefused()
{
    QFETCH(QString, kind);
    // other is used only by the "link" row, as the real file the link points to.
    const QString path = dir.filePath(QStringLiteral("taken-") + kind);
    const QString other = dir.filePath(QStringLiteral("other-") + kind);
    if (kind == QLatin1String("file"))
        QVERIFY(TestFiles::writeFile(path, "someone's"));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), path));
    else if (kind == QLatin1String("link")) {
        QVERIFY(TestFiles::writeFile(other, "someone's"));
        QVERIFY(QFile::link(other, path));
    } else
        QVERIFY(QDir(dir.path()).mkdir(QFileInfo(path).fileName()));

    {
        // The inner scope makes NewFile's destructor run before the checks below. This proves that
        // the cleanup of an uncommitted file does not remove someone else's entry.
        NewFile file(path);
        // Every kind, including the dangling link and the directory, must make create fail with
        // EEXIST and leave no open handle.
        QVERIFY(!file.create(0600));
        QCOMPARE(errno, EEXIST);
        QCOMPARE(file.handle(), -1);
    }
    // What stood there is still there, and nothing was created through a link.
    struct stat info;
    // lstat is used rather than stat, so the entry itself, even a dangling link, must still exist.
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    // Only these kinds have content to compare. A dangling link and a directory have none.
    if (kind == QLatin1String("file") || kind == QLatin1String("link"))
        QCOMPARE(TestFiles::readFile(path), QByteArray("someone's"));
}

void TestNewFile::commitKeepsTheFile_data()
{
    QTest::addColumn<int>("flush");
    QTest::addColumn<int>("expectedFlushes");
    // Each Flush level is paired with the number of hook calls it must make: None and
    // StartWriteback make none, Data makes one, and DataAndName makes one more.
    QTest::newRow("closed only") << int(NewFile::Flush::None) << 0;
    QTest::newRow("writing out started") << int(NewFile::Flush::StartWriteback) << 0;
    QTest::newRow("data flushed") << int(NewFile::Flush::Data) << 1;
    QTest::newRow("data and name flushed") << int(NewFile::Flush::DataAndName) << 2;
}

void TestNewFile::commitKeepsTheFile()
{
    QFETCH(int, flush);
    QFETCH(int, expectedFlushes);
    // The flush value is part of the name, so the four rows do not collide in the shared
    // directory.
    const QString path = dir.filePath(QStringLiteral("new-%1").arg(flush));
    const QByteArray data = TestFiles::pattern(100000, 7);
    {
        NewFile file(path);
        QVERIFY(file.create(0600));
        // While the file is still open, the 0600 passed to create must already hold: it has no
        // group or other read bits.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QVERIFY(file.write(data.constData(), data.size()));
        // The mode changes before commit. The final check masks st_mode with 07777, which keeps
        // the permission and special bits and drops the file type, so it must equal exactly 0755.
        QVERIFY(file.setMode(0755));
        QVERIFY(file.commit(NewFile::Flush(flush)));
        QCOMPARE(file.handle(), -1);
    }
    // The count is checked after the scope, so any flush made by the destructor would also show up
    // here.
    QCOMPARE(flushes, expectedFlushes);
    QCOMPARE(TestFiles::readFile(path), data);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0755);
}

void TestNewFile::uncommittedFileIsRemoved()
{
    const QString path = dir.filePath(QStringLiteral("abandoned"));
    {
        NewFile file(path);
        QVERIFY(file.create(0600));
        // A buffered write through device() and a raw write are mixed. The file must exist while
        // the object lives.
        QVERIFY(file.device().write("buffered") == 8);
        QVERIFY(file.write("raw", 3));
        QVERIFY(QFileInfo::exists(path));
    }
    // The destructor ran without a commit, so the file must be gone.
    QVERIFY(!QFileInfo::exists(path));
}

void TestNewFile::failedFlushRemovesTheFile()
{
    const QString path = dir.filePath(QStringLiteral("unflushable"));
    NewFile file(path);
    QVERIFY(file.create(0600));
    QVERIFY(file.write("data", 4));
    // Failure is switched on only after the write, so only the flush that commit makes fails.
    failWith = EIO;
    // Flush::Data asks for a single flush, and that flush fails.
    QVERIFY(!file.commit(NewFile::Flush::Data));
    // The reason reaches the caller, and no half-durable file is left behind.
    QCOMPARE(errno, EIO);
    QVERIFY(!QFileInfo::exists(path));
}

void TestNewFile::writesAtOffsets()
{
    const QString path = dir.filePath(QStringLiteral("offsets"));
    NewFile file(path);
    QVERIFY(file.create(0600));
    // The write without an offset puts all 8 bytes into the empty file, with the dots as
    // placeholders.
    QVERIFY(file.write("....tail", 8));
    // Writing at offset 0 overwrites the 4 placeholder bytes, so "....tail" becomes "headtail".
    QVERIFY(file.write("head", 4, 0));
    QVERIFY(file.commit(NewFile::Flush::None));
    QCOMPARE(TestFiles::readFile(path), QByteArray("headtail"));
}

void TestNewFile::probeLeavesNothing()
{
    const QString path = dir.filePath(QStringLiteral("probe"));
    // probe must succeed on a free name without leaving a file. On a taken name it must fail with
    // EEXIST and keep the existing content.
    QVERIFY(NewFile::probe(path, 0600));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(TestFiles::writeFile(path, "someone's"));
    QVERIFY(!NewFile::probe(path, 0600));
    QCOMPARE(errno, EEXIST);
    QCOMPARE(TestFiles::readFile(path), QByteArray("someone's"));
}

QTEST_GUILESS_MAIN(TestNewFile)
#include "tst_newfile.moc"
