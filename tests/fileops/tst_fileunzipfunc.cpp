#include <QtTest>

#include "fileops/fileunzipfunc.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

#include <sys/stat.h>

class TestFileUnzipFunc : public QObject
{
    Q_OBJECT
private slots:
    void sizesAroundTheBuffer_data();
    void sizesAroundTheBuffer();
    void concatenatedMembers();
    void existingDestinationIsLeftAlone();
    void nameOutsideAscii();
    void failsWithoutMessagesOfItsOwn();
    void outputHasItsInstalledMode();
};

void TestFileUnzipFunc::sizesAroundTheBuffer_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("one read minus 1") << FileUnzipFunc::readSize - 1;
    QTest::newRow("one read") << FileUnzipFunc::readSize;
    QTest::newRow("one read plus 1") << FileUnzipFunc::readSize + 1;
    QTest::newRow("beyond zlib's buffer") << int(FileUnzipFunc::zlibBufferSize) * 3 + 17;
}

void TestFileUnzipFunc::sizesAroundTheBuffer()
{
    QFETCH(int, size);
    QTemporaryDir root;
    const QByteArray data = TestFiles::pattern(size, 777);
    QVERIFY(TestFiles::writeGzip(root.filePath(QStringLiteral("in.gz")), data));
    FileUnzipFunc func(root.filePath(QStringLiteral("in.gz")), root.filePath(QStringLiteral("out")));
    QSignalSpy unpacked(&func, &FileUnzipFunc::unpacked);
    QVERIFY(func.run());
    QCOMPARE(TestFiles::readFile(root.filePath(QStringLiteral("out"))), data);
    // The digest taken while writing is the MD5 of what was written.
    QCOMPARE(unpacked.count(), 1);
    QCOMPARE(unpacked.at(0).at(0).toString(), TestFiles::md5Hex(data));
}

void TestFileUnzipFunc::concatenatedMembers()
{
    // gzip(1) unpacks concatenated members into one output; so do we.
    QTemporaryDir root;
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("in.gz")),
                                 ReleaseBuilder::gzip("first,") + ReleaseBuilder::gzip("second")));
    FileUnzipFunc func(root.filePath(QStringLiteral("in.gz")), root.filePath(QStringLiteral("out")));
    QVERIFY(func.run());
    QCOMPARE(TestFiles::readFile(root.filePath(QStringLiteral("out"))), QByteArray("first,second"));
}

void TestFileUnzipFunc::existingDestinationIsLeftAlone()
{
    // The journal would remove the file as created by us; so unpacking must not take it over.
    QTemporaryDir root;
    QVERIFY(TestFiles::writeGzip(root.filePath(QStringLiteral("in.gz")), "new content"));
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("out")), "installed"));
    FileUnzipFunc func(root.filePath(QStringLiteral("in.gz")), root.filePath(QStringLiteral("out")));
    QVERIFY(!func.run());
    QCOMPARE(TestFiles::readFile(root.filePath(QStringLiteral("out"))), QByteArray("installed"));
}

void TestFileUnzipFunc::nameOutsideAscii()
{
    QTemporaryDir root;
    const QString source = root.filePath(QStringLiteral("stimme-\u00fc\u00df-\u58f0.gz"));
    QVERIFY(TestFiles::writeGzip(source, "umlauts"));
    FileUnzipFunc func(source, root.filePath(QStringLiteral("out")));
    QVERIFY(func.run());
    QCOMPARE(TestFiles::readFile(root.filePath(QStringLiteral("out"))), QByteArray("umlauts"));
}

void TestFileUnzipFunc::failsWithoutMessagesOfItsOwn()
{
    // The task words the failure; the work object itself stays silent.
    QTemporaryDir root;
    QVERIFY(TestFiles::writeFile(root.filePath(QStringLiteral("in.gz")), "no gzip"));
    FileUnzipFunc func(root.filePath(QStringLiteral("in.gz")), root.filePath(QStringLiteral("out")));
    QSignalSpy messages(&func, &ASyncFunc::message);
    QSignalSpy errors(&func, &ASyncFunc::error);
    QSignalSpy unpacked(&func, &FileUnzipFunc::unpacked);
    QVERIFY(!func.run());
    QCOMPARE(messages.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(unpacked.count(), 0);
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("out"))));
}

// Nobody else may open the unpacked file for writing, whatever the umask allows; it has its
// installed mode once it is on disk, so that a power cut cannot leave a program that cannot start.
void TestFileUnzipFunc::outputHasItsInstalledMode()
{
    QTemporaryDir root;
    QVERIFY(TestFiles::writeGzip(root.filePath(QStringLiteral("in.gz")), "content"));
    FileUnzipFunc func(root.filePath(QStringLiteral("in.gz")), root.filePath(QStringLiteral("out")));
    const mode_t previous = ::umask(0);
    const bool unpacked = func.run();
    ::umask(previous);
    QVERIFY(unpacked);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(root.filePath(QStringLiteral("out"))).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0644);
}

QTEST_GUILESS_MAIN(TestFileUnzipFunc)
#include "tst_fileunzipfunc.moc"
