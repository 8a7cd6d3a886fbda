/*
 * Tests FileRemoval::remove(path, threshold), which returns whether it removed something and makes
 * the name disappear before it returns. waitForReleases then waits for any work still pending in
 * the background. Rows cover files below and above the threshold, extra names, links, a pipe, a
 * directory and nothing at all. Two further tests check that descriptors are not leaked and that
 * open readers keep their data.
 */
#include <QtTest>

#include "fileops/durable/fileremoval.h"
#include "support/testfiles.h"

#include <sys/stat.h>
#include <unistd.h>

// Small thresholds stand in for the real one, so that "large" files stay a few KB.
class TestFileRemoval : public QObject
{
    Q_OBJECT
private slots:
    void removal_data();
    void removal();
    void backgroundReleaseClosesItsDescriptor();
    void removedFileStaysReadableThroughAnOpenHandle();

private:
    static int openDescriptors();
};

void TestFileRemoval::removal_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the path
    QTest::addColumn<qint64>("threshold");
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("nameGone");

    // 8192 bytes under a 1 MiB threshold; the 1024 rows put the same file above it.
    QTest::newRow("file below the threshold") << "file" << qint64(1 << 20) << true << true;
    QTest::newRow("empty file") << "empty" << qint64(1) << true << true;
    QTest::newRow("large file") << "file" << qint64(1024) << true << true;
    QTest::newRow("large file with a second name") << "hardlink" << qint64(1024) << true << true;
    QTest::newRow("link to a large file") << "symlink" << qint64(1024) << true << true;
    QTest::newRow("named pipe") << "fifo" << qint64(0) << true << true;
    // Directories are refused and keep their name, unlike every other kind here.
    QTest::newRow("directory") << "dir" << qint64(0) << false << false;
    // Nothing to remove gives false, yet the name counts as gone.
    QTest::newRow("nothing") << "none" << qint64(0) << false << true;
}

void TestFileRemoval::removal()
{
    QFETCH(QString, kind);
    QFETCH(qint64, threshold);
    QFETCH(bool, removed);
    QFETCH(bool, nameGone);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("_old_world.pak"));
    const QString other = root.filePath(QStringLiteral("world.pak"));
    const QByteArray content(8192, 'w');
    if (kind == QLatin1String("file")) {
        QVERIFY(TestFiles::writeFile(path, content));
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(TestFiles::writeFile(path, QByteArray()));
    } else if (kind == QLatin1String("hardlink")) {
        QVERIFY(TestFiles::writeFile(other, content));
        QCOMPARE(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
    } else if (kind == QLatin1String("symlink")) {
        QVERIFY(TestFiles::writeFile(other, content));
        QVERIFY(QFile::link(other, path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir(root.path()).mkdir(QFileInfo(path).fileName()));
    }

    QCOMPARE(FileRemoval::remove(path, threshold), removed);
    // The name is gone when the call returns, not only once the release has run.
    QCOMPARE(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink(), nameGone);
    // Waits first, so that a late background release cannot touch the other name after the check
    // below.
    FileRemoval::waitForReleases();
    if (kind == QLatin1String("hardlink") || kind == QLatin1String("symlink"))
        QCOMPARE(TestFiles::readFile(other), content); // the other name, or the link's target, is untouched
}

int TestFileRemoval::openDescriptors()
{
    // Counts this process's open descriptors through /proc, which is Linux-only. The listing's own
    // descriptor is counted the same way in both calls.
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
}

void TestFileRemoval::backgroundReleaseClosesItsDescriptor()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    FileRemoval::waitForReleases();
    const int before = openDescriptors();
    // More than may wait at once: the rest are removed in place, and none is missed.
    for (int i = 0; i < 200; ++i) {
        const QString path = root.filePath(QStringLiteral("big%1").arg(i));
        QVERIFY(TestFiles::writeFile(path, QByteArray(4096, 'b')));
        QVERIFY(FileRemoval::remove(path, 1024));
    }
    FileRemoval::waitForReleases();
    QCOMPARE(openDescriptors(), before);
    // Hidden entries are listed too, so no leftover name of any kind can escape the check.
    QVERIFY(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

void TestFileRemoval::removedFileStaysReadableThroughAnOpenHandle()
{
    // Removing the name must not cut the data from under a reader, as with a plain unlink.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString path = root.filePath(QStringLiteral("voice.so"));
    const QByteArray content(16384, 'v');
    QVERIFY(TestFiles::writeFile(path, content));
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    // The reader is open before the name is removed, and must read all 16384 bytes after
    // waitForReleases.
    QVERIFY(FileRemoval::remove(path, 1024));
    FileRemoval::waitForReleases();
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(reader.readAll(), content);
}

QTEST_GUILESS_MAIN(TestFileRemoval)
#include "tst_fileremoval.moc"
