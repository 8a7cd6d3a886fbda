/*
 * Tests DeltaIndex, which stores one patch per pair of installed path and source md5, writes the
 * entries to an INI file tied to a product hash, loads them back and answers find for a pair. init
 * gives each test function an empty temporary directory. The tests check several things: a save
 * then load keeps every field, up to the largest 64-bit size; save writes an exact text and
 * replaces any old file; load refuses a wrong product or format and leaves the index empty;
 * malformed or escaping entries are dropped one at a time while the rest load; and find misses on
 * any differing path or source.
 */
#include <QtTest>

#include "plan/deltaindex.h"
#include "support/testfiles.h"

namespace {

// All md5 values are 32 lower-case hex characters, so every field passes the format checks. An
// upper-case product in a file is refused on load.
const QString product = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString source = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString otherSource = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
const QString target = QStringLiteral("cccccccccccccccccccccccccccccccc");
const QString patchMd5 = QStringLiteral("dddddddddddddddddddddddddddddddd");

// The patch path is sourceMd5/installedPath.zst. Load only accepts a patch that names the entry's
// own file under its group's source, as the "patch of another file" row shows.
DeltaPatch patchFor(const QString& installedPath, const QString& sourceMd5, quint64 size)
{
    return DeltaPatch { target, sourceMd5 + QLatin1Char('/') + installedPath + QLatin1String(".zst"), patchMd5, size };
}

// The lines an index holds before its entries.
QByteArray generalSection(const QByteArray& format = "1", const QByteArray& productLine = product.toLatin1())
{
    // The format and product lines are parameters, so the failure rows can vary one at a time.
    return "[General]\nformat=" + format + "\nproduct=" + productLine + "\n";
}

// A well-formed line for good.txt, in the group of the first source.
QByteArray goodEntry()
{
    // For good.txt this gives "[aaaa…]" and then "good.txt=cccc…::aaaa…/good.txt.zst::dddd…::10".
    // The four fields are target md5, patch path, patch md5 and size, joined by "::".
    return "[" + source.toLatin1() + "]\ngood.txt=" + target.toLatin1() + "::" + source.toLatin1()
        + "/good.txt.zst::" + patchMd5.toLatin1() + "::10\n";
}

} // namespace

class TestDeltaIndex : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void writesTheDocumentedLines();
    void saveReplacesAnExistingFile();
    void wrongProductOrFormatFails_data();
    void wrongProductOrFormatFails();
    void malformedEntriesAreSkipped_data();
    void malformedEntriesAreSkipped();
    void findMisses_data();
    void findMisses();

private:
    QString path(const QString& name) const { return dir->filePath(name); }

    QScopedPointer<QTemporaryDir> dir; // per test function
};

void TestDeltaIndex::init()
{
    // Resetting deletes the previous test's directory and its files, so no test sees another's
    // index.ini.
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
}

void TestDeltaIndex::roundTrip_data()
{
    QTest::addColumn<QString>("installedPath");
    QTest::newRow("plain name") << "cv3client_linux_amd64";
    QTest::newRow("subdirectories") << "lib/voice/libvoice.so.4";
    QTest::newRow("blank and punctuation") << "sounds/ring tone, loud; 100%=#1.wav";
    QTest::newRow("quotes and brackets") << "names/\"quoted\" [x] @at.txt";
    QTest::newRow("non-ASCII") << QString::fromUtf8("names/\xc3\xbc\xd0\xb6.txt");
    QTest::newRow("dots in names") << "a/.hidden/..x/file..txt";
}

void TestDeltaIndex::roundTrip()
{
    QFETCH(QString, installedPath);
    DeltaIndex written;
    QVERIFY(written.isEmpty());
    written.add(installedPath, source, patchFor(installedPath, source, 1234));
    // One path with two sources gives two entries, so size() is 3. The size 18446744073709551615
    // is the largest quint64 and must survive the text round trip.
    written.add(installedPath, otherSource, patchFor(installedPath, otherSource, 18446744073709551615ull));
    written.add(QStringLiteral("other.bin"), source, patchFor(QStringLiteral("other.bin"), source, 7));
    QCOMPARE(written.size(), 3);
    QString error;
    QVERIFY2(written.save(path("index.ini"), product, &error), qPrintable(error));

    DeltaIndex read;
    QVERIFY2(read.load(path("index.ini"), product, &error), qPrintable(error));
    QCOMPARE(read.size(), 3);
    for (const QString& sourceMd5 : { source, otherSource }) {
        const DeltaPatch* patch = read.find(installedPath, sourceMd5);
        QVERIFY(patch);
        const DeltaPatch expected = *written.find(installedPath, sourceMd5);
        QCOMPARE(patch->targetMd5, expected.targetMd5);
        QCOMPARE(patch->patchPath, expected.patchPath);
        QCOMPARE(patch->patchMd5, expected.patchMd5);
        QCOMPARE(patch->patchSize, expected.patchSize);
    }
    QCOMPARE(read.find(installedPath, otherSource)->patchSize, 18446744073709551615ull);
}

void TestDeltaIndex::writesTheDocumentedLines()
{
    DeltaIndex index;
    index.add(QStringLiteral("good.txt"), source, patchFor(QStringLiteral("good.txt"), source, 10));
    // Saving with the product in upper case still writes it in lower case, since the expected text
    // uses the default generalSection.
    QVERIFY(index.save(path("index.ini"), product.toUpper()));
    const QByteArray text = TestFiles::readFile(path("index.ini"));
    // The expected file is the General section, one blank line, then the entry's group.
    QCOMPARE(text, generalSection() + "\n" + goodEntry());
}

void TestDeltaIndex::saveReplacesAnExistingFile()
{
    // A stale file with another group. Equality with the fresh text proves that save keeps nothing
    // of it.
    QVERIFY(TestFiles::writeFile(path("index.ini"), "[" + otherSource.toLatin1() + "]\nold.txt=stale\n"));
    DeltaIndex index;
    index.add(QStringLiteral("good.txt"), source, patchFor(QStringLiteral("good.txt"), source, 10));
    QVERIFY(index.save(path("index.ini"), product));
    QCOMPARE(TestFiles::readFile(path("index.ini")), generalSection() + "\n" + goodEntry());
}

void TestDeltaIndex::wrongProductOrFormatFails_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QString>("complaint");
    const QByteArray entry = goodEntry();
    // A null content means no file is written, so load meets a missing file.
    QTest::newRow("missing file") << QByteArray() << "cannot read the delta index";
    QTest::newRow("other product") << generalSection("1", QByteArray(32, 'e')) + entry << "another product ini";
    QTest::newRow("no product") << QByteArray("[General]\nformat=1\n") + entry << "another product ini";
    QTest::newRow("product in upper case") << generalSection("1", product.toUpper().toLatin1()) + entry
                                           << "another product ini";
    QTest::newRow("format 2") << generalSection("2") + entry << "unknown format";
    QTest::newRow("format 1.0") << generalSection("1.0") + entry << "unknown format";
    QTest::newRow("no format") << "[General]\nproduct=" + product.toLatin1() + "\n" + entry << "unknown format";
    QTest::newRow("not an index") << QByteArray("just some text\n") << "unknown format";
}

void TestDeltaIndex::wrongProductOrFormatFails()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, complaint);
    if (!content.isNull())
        QVERIFY(TestFiles::writeFile(path("index.ini"), content));
    DeltaIndex index;
    // An entry added before the failed load must be gone afterwards, as isEmpty checks.
    index.add(QStringLiteral("left.txt"), source, patchFor(QStringLiteral("left.txt"), source, 1));
    QString error;
    QVERIFY(!index.load(path("index.ini"), product, &error));
    QVERIFY2(error.contains(complaint), qPrintable(error));
    QVERIFY(index.isEmpty());
    // A null error pointer must be accepted on the failing path as well.
    QVERIFY(!index.load(path("index.ini"), product)); // no error wanted: no crash either
}

void TestDeltaIndex::malformedEntriesAreSkipped_data()
{
    // One more line beside the good one, and how many entries the index then holds.
    QTest::addColumn<QByteArray>("lines");
    // The count is 2 when the extra line is accepted and 1 when only good.txt loads.
    QTest::addColumn<int>("entries");
    const QByteArray src = source.toLatin1();
    const QByteArray t = target.toLatin1();
    const QByteArray p = patchMd5.toLatin1();
    const QByteArray group = "[" + src + "]\n";
    // Each extra line repeats the source group's header after good.txt. The well-formed row,
    // expecting 2, shows that entries under both headers are kept.
    const auto line = [&](const QByteArray& key, const QByteArray& value) { return group + key + "=" + value + "\n"; };
    // Keys use INI escaping, where a backslash stands for '/' and %XX for a byte. So
    // "..\\etc\\passwd" reads as ../etc/passwd, and %5C as a literal backslash.
    const auto fields = [&](const QByteArray& name) { return t + "::" + src + "/" + name + ".zst::" + p + "::5"; };

    QTest::newRow("well-formed, as a check") << line("more.txt", fields("more.txt")) << 2;
    QTest::newRow("quoted value") << line("more.txt", "\"" + fields("more.txt") + "\"") << 2;
    QTest::newRow("traversal") << line("..\\etc\\passwd", fields("../etc/passwd")) << 1;
    QTest::newRow("traversal inside") << line("a\\..\\..\\x", fields("a/../../x")) << 1;
    QTest::newRow("dot component") << line("a\\.\\x", fields("a/./x")) << 1;
    QTest::newRow("absolute") << line("%2Fetc%2Fpasswd", fields("/etc/passwd")) << 1;
    QTest::newRow("backslash") << line("a%5Cb", fields("a\\b")) << 1;
    // A target md5 of 31 characters, one short of an md5.
    QTest::newRow("short target md5") << line("more.txt", t.left(31) + "::" + src + "/more.txt.zst::" + p + "::5") << 1;
    QTest::newRow("upper-case target md5") << line("more.txt", t.toUpper() + "::" + src + "/more.txt.zst::" + p + "::5")
                                           << 1;
    QTest::newRow("non-hex patch md5") << line("more.txt", t + "::" + src + "/more.txt.zst::" + QByteArray(32, 'g') + "::5")
                                       << 1;
    QTest::newRow("size not a number") << line("more.txt", t + "::" + src + "/more.txt.zst::" + p + "::5k") << 1;
    QTest::newRow("negative size") << line("more.txt", t + "::" + src + "/more.txt.zst::" + p + "::-5") << 1;
    QTest::newRow("empty size") << line("more.txt", t + "::" + src + "/more.txt.zst::" + p + "::") << 1;
    // 18446744073709551616 is one more than the largest quint64, so it cannot be parsed and the
    // entry is dropped.
    QTest::newRow("size too large") << line("more.txt", t + "::" + src + "/more.txt.zst::" + p + "::18446744073709551616")
                                    << 1;
    QTest::newRow("three fields") << line("more.txt", t + "::" + src + "/more.txt.zst::" + p) << 1;
    QTest::newRow("five fields") << line("more.txt", fields("more.txt") + "::5") << 1;
    QTest::newRow("patch of another file") << line("more.txt", fields("good.txt")) << 1;
    QTest::newRow("patch path escapes") << line("more.txt", t + "::../../more.txt.zst::" + p + "::5") << 1;
    // An unquoted comma turns the INI value into a list, which is refused. The quoted row above
    // shows that quoting alone is accepted.
    QTest::newRow("unquoted comma") << line("more.txt", fields("more.txt") + ",x") << 1;
    QTest::newRow("group not an md5") << "[notanmd5]\nmore.txt=" + fields("more.txt") + "\n" << 1;
}

void TestDeltaIndex::malformedEntriesAreSkipped()
{
    QFETCH(QByteArray, lines);
    QFETCH(int, entries);
    QVERIFY(TestFiles::writeFile(path("index.ini"), generalSection() + goodEntry() + lines));
    DeltaIndex index;
    QString error;
    QVERIFY2(index.load(path("index.ini"), product, &error), qPrintable(error));
    QCOMPARE(index.size(), entries);
    // good.txt must survive every bad line, so only the bad entry is dropped.
    QVERIFY(index.find(QStringLiteral("good.txt"), source));
}

void TestDeltaIndex::findMisses_data()
{
    QTest::addColumn<QString>("installedPath");
    QTest::addColumn<QString>("sourceMd5");
    QTest::addColumn<bool>("found");
    QTest::newRow("the entry") << "lib/a.so" << source << true;
    // The source md5 matches regardless of case, but the installed path must match exactly, as the
    // "path differs in case" row shows.
    QTest::newRow("source in upper case") << "lib/a.so" << source.toUpper() << true;
    QTest::newRow("other source") << "lib/a.so" << otherSource << false;
    QTest::newRow("other path") << "lib/b.so" << source << false;
    QTest::newRow("prefix of the path") << "lib" << source << false;
    QTest::newRow("path differs in case") << "lib/A.so" << source << false;
    QTest::newRow("empty") << "" << "" << false;
}

void TestDeltaIndex::findMisses()
{
    QFETCH(QString, installedPath);
    QFETCH(QString, sourceMd5);
    QFETCH(bool, found);
    DeltaIndex index;
    index.add(QStringLiteral("lib/a.so"), source, patchFor(QStringLiteral("lib/a.so"), source, 3));
    QVERIFY(index.save(path("index.ini"), product));
    DeltaIndex read;
    QVERIFY(read.load(path("index.ini"), product));
    // The in-memory index and the one read back must answer every lookup alike.
    for (const DeltaIndex* each : { &index, &read }) {
        const DeltaPatch* patch = each->find(installedPath, sourceMd5);
        QCOMPARE(patch != nullptr, found);
        if (patch)
            QCOMPARE(patch->patchPath, source + QStringLiteral("/lib/a.so.zst"));
    }
}

QTEST_GUILESS_MAIN(TestDeltaIndex)
#include "tst_deltaindex.moc"
