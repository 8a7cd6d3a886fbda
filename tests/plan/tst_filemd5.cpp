/*
 * Checks FileMd5's hex MD5 of a file on disk and its comparison against an expected digest string.
 * Each test function writes its input into a temporary directory through writeFile, then calls
 * FileMd5::hexDigest or FileMd5::matches on that path. The data rows supply the content, a size
 * measured against FileMd5::chunkSize, the expected string, or the kind of path that cannot be
 * read as a regular file.
 */
#include <QtTest>

#include <sys/stat.h>

#include "plan/filemd5.h"
#include "support/testfiles.h"

class TestFileMd5 : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void knownDigests_data();
    void knownDigests();
    void fileLongerThanOneChunk_data();
    void fileLongerThanOneChunk();
    void matches_data();
    void matches();
    void unreadablePathsNeverMatch_data();
    void unreadablePathsNeverMatch();

private:
    QString writeFile(const QString& name, const QByteArray& content);

    // Replaced in init before each test function, so no file written by an earlier test is seen.
    QScopedPointer<QTemporaryDir> dir; // per test function
};

void TestFileMd5::init()
{
    // reset destroys the previous QTemporaryDir, which by default removes its directory and
    // everything in it.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

// Returns the full path of the written file, or a null string when writing fails, so each caller
// only needs QVERIFY(!path.isEmpty()).
QString TestFileMd5::writeFile(const QString& name, const QByteArray& content)
{
    const QString path = dir->filePath(name);
    return TestFiles::writeFile(path, content) ? path : QString();
}

void TestFileMd5::knownDigests_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
    // Built with an explicit length of 3 so the middle zero byte is kept; the row checks that
    // hashing does not stop at a zero byte.
    QTest::newRow("with zero bytes") << QByteArray("a\0b", 3) << "70350f6027bce3713f6b76473084309b";
}

void TestFileMd5::knownDigests()
{
    QFETCH(QByteArray, content);
    const QString path = writeFile(QStringLiteral("f"), content);
    QVERIFY(!path.isEmpty());
    QTEST(FileMd5::hexDigest(path), "digest");
}

void TestFileMd5::fileLongerThanOneChunk_data()
{
    QTest::addColumn<qint64>("size");
    // One byte short, exact, one over, and three chunks plus a 4321-byte tail: a short last read,
    // a last read that fills the buffer exactly and several full reads each get a row.
    QTest::newRow("one byte short of a chunk") << FileMd5::chunkSize - 1;
    QTest::newRow("exactly one chunk") << FileMd5::chunkSize;
    QTest::newRow("one byte over") << FileMd5::chunkSize + 1;
    QTest::newRow("several chunks and a tail") << 3 * FileMd5::chunkSize + 4321;
}

void TestFileMd5::fileLongerThanOneChunk()
{
    QFETCH(qint64, size);
    QByteArray content(size, Qt::Uninitialized);
    // i * 131 cycles every 256 bytes and i / 977 shifts that cycle every 977 bytes, so chunks at
    // different offsets hold different bytes and a chunk read twice, skipped or out of order
    // changes the digest.
    for (qint64 i = 0; i < size; ++i)
        content[i] = char((i * 131 + i / 977) & 0xff);
    const QString path = writeFile(QStringLiteral("big"), content);
    QVERIFY(!path.isEmpty());
    // Reference digest of the whole buffer in one call; toHex gives lower-case hex, which
    // hexDigest must match exactly.
    const QString whole =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex());
    QCOMPARE(FileMd5::hexDigest(path), whole);
}

void TestFileMd5::matches_data()
{
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("match");
    QTest::newRow("lower case") << "900150983cd24fb0d6963f7d28e17f72" << true;
    QTest::newRow("upper case") << "900150983CD24FB0D6963F7D28E17F72" << true;
    // The upper-case row above shows that case is ignored, but blanks are not trimmed, a prefix is
    // not enough and an empty string never matches.
    QTest::newRow("trailing blank") << "900150983cd24fb0d6963f7d28e17f72 " << false;
    QTest::newRow("leading blank") << " 900150983cd24fb0d6963f7d28e17f72" << false;
    QTest::newRow("other digest") << "d41d8cd98f00b204e9800998ecf8427e" << false;
    QTest::newRow("prefix of digest") << "900150983cd24fb0" << false;
    QTest::newRow("empty") << "" << false;
}

void TestFileMd5::matches()
{
    QFETCH(QString, expected);
    // The file holds abc, whose digest the first two rows spell in lower and upper case.
    const QString path = writeFile(QStringLiteral("abc"), "abc");
    QVERIFY(!path.isEmpty());
    QTEST(FileMd5::matches(path, expected), "match");
}

void TestFileMd5::unreadablePathsNeverMatch_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("directory") << "directory";
    QTest::newRow("named pipe") << "fifo";
}

void TestFileMd5::unreadablePathsNeverMatch()
{
    QFETCH(QString, kind);
    // The missing row creates nothing, so path does not exist.
    const QString path = dir->filePath(QStringLiteral("thing"));
    if (kind == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    // A pipe without a writer would block a reader forever: this must return at once.
    QVERIFY(FileMd5::hexDigest(path).isNull());
    // The expected value is the empty-content digest from knownDigests, so an unreadable path must
    // not be mistaken for an empty file.
    QVERIFY(!FileMd5::matches(path, QStringLiteral("d41d8cd98f00b204e9800998ecf8427e")));
}

QTEST_GUILESS_MAIN(TestFileMd5)
#include "tst_filemd5.moc"

