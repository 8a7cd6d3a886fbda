/*
 * Drives MakeDownloadReplaceListFunc on a product ini written to configuration.tempDir and checks
 * the plan it fills. Each key is a path below installDir whose value is md5::size, or five fields
 * that add an unpacked digest, an unpacked size and a destination; the lower-case delete section
 * lists files to remove. runFunc builds the func on the member plan, records its message and
 * progress signals and returns run()'s result. An invalid, unsafe, reserved or repeated path makes
 * a run return false with a warning last and empty download, replace and delete lists.
 */
#include <QtTest>

#include "app/configuration.h"
#include "plan/deltaindex.h"
#include "plan/makedownloadreplacelistfunc.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

// The work object runs synchronously here (on the test thread); its signals arrive directly.
class TestMakeDownloadReplaceListFunc : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void fieldCount_data();
    void fieldCount();
    void keysInSubdirectories();
    void deleteSectionNameIsCaseSensitive();
    void deleteOnlyProductIni();
    void installedAndCachedChecks_data();
    void installedAndCachedChecks();
    void unpackedFileChecks_data();
    void unpackedFileChecks();
    void progressReachesOneAtLastKey();
    void manyFilesKeepTheProductIniOrder();
    void noFiles_data();
    void noFiles();
    void invalidLineInLastSectionAbandonsPlan();
    void unsafePaths_data();
    void unsafePaths();
    void reservedPaths_data();
    void reservedPaths();
    void sharedPaths_data();
    void sharedPaths();
    void rerunStartsFromEmptyPlan();
    void deltaIndexChoosesPatches_data();
    void deltaIndexChoosesPatches();

private:
    bool writeProductIni(const QByteArray& text);
    bool runFunc(const DeltaIndex* index = nullptr);

    // Recreated in init, so each test function starts with empty install and temporary
    // directories.
    QScopedPointer<QTemporaryDir> root; // per test function
    QString installDir;
    // tempDir and clientType together give the product ini's path, tempDir/clientType.ini; tempDir
    // also holds files cached from earlier runs, which the func checks before planning a download.
    Configuration configuration;
    // Filled by the func in runFunc and cleared in init; rerunStartsFromEmptyPlan shows that a run
    // clears it as well.
    FileSpecifications plan;
    // Every message signal in order; the failing cases read the last one as the warning.
    QStringList messages;
    // Every progress value in order, one per key read from the product ini, including the delete
    // keys.
    QList<qreal> progressValues;
};

void TestMakeDownloadReplaceListFunc::init()
{
    root.reset(new QTemporaryDir);
    QVERIFY(root->isValid());
    installDir = root->filePath(QStringLiteral("install"));
    configuration.tempDir = root->filePath(QStringLiteral("temp"));
    configuration.clientType = QStringLiteral("client_linux_amd64");
    QVERIFY(QDir().mkpath(installDir));
    QVERIFY(QDir().mkpath(configuration.tempDir));
    plan.clear();
    messages.clear();
    progressValues.clear();
}

bool TestMakeDownloadReplaceListFunc::writeProductIni(const QByteArray& text)
{
    // The file name must follow the clientType set in init; with any other name the func finds no
    // product ini and reports that there are no files.
    return TestFiles::writeFile(configuration.tempDir + QStringLiteral("/client_linux_amd64.ini"), text);
}

bool TestMakeDownloadReplaceListFunc::runFunc(const DeltaIndex* index)
{
    // index may be null; then no patch is considered and every entry gets the plain installed,
    // cached or download checks.
    MakeDownloadReplaceListFunc func(&configuration, plan, installDir, index);
    connect(&func, &ASyncFunc::message, this, [this](const QString& m) { messages << m; });
    connect(&func, &ASyncFunc::progress, this, [this](qreal p) { progressValues << p; });
    // The connections end when func is destroyed at the end of this function, so a second run on
    // the same test records only its own signals.
    return func.run();
}

void TestMakeDownloadReplaceListFunc::fieldCount_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<QString>("unzippedMd5");
    QTest::addColumn<quint64>("unzippedSize");
    QTest::addColumn<QString>("unzippedFileName");

    // A null QString, unlike an empty one, marks the fields that a two-field value leaves unset;
    // the checks further down tell the two apart.
    const QString null;
    QTest::newRow("2 fields") << QByteArray("0123abcd::1234") << true
                              << "0123abcd" << quint64(1234) << null << quint64(0) << null;
    QTest::newRow("5 fields") << QByteArray("aa11::10::bb22::30::bin/client") << true
                              << "aa11" << quint64(10) << "bb22" << quint64(30) << "bin/client";
    // Two empty fields are still two fields: an empty MD5 string and size 0 are accepted.
    QTest::newRow("separator alone") << QByteArray("::") << true
                                     << "" << quint64(0) << null << quint64(0) << null;
    // A size that does not parse as a whole number becomes 0 instead of making the line invalid.
    QTest::newRow("size 12kb gives 0") << QByteArray("0123abcd::12kb") << true
                                       << "0123abcd" << quint64(0) << null << quint64(0) << null;
    QTest::newRow("unpacked size 12kb gives 0")
        << QByteArray("aa11::10::bb22::12kb::bin/client") << true
        << "aa11" << quint64(10) << "bb22" << quint64(0) << "bin/client";
    // 6000000000 is above the 32-bit range, so the size must be read as a 64-bit value.
    QTest::newRow("size above 32 bits") << QByteArray("0123abcd::6000000000") << true
                                        << "0123abcd" << quint64(6000000000ULL) << null << quint64(0)
                                        << null;
    QTest::newRow("5 fields, empty destination") << QByteArray("aa11::10::bb22::30::") << true
                                                 << "aa11" << quint64(10) << "bb22" << quint64(30)
                                                 << "";
    // Only two or five fields are accepted; an empty value splits into a single field and is
    // invalid.
    QTest::newRow("1 field (empty value)") << QByteArray("") << false
                                           << null << quint64(0) << null << quint64(0) << null;
    QTest::newRow("1 field") << QByteArray("0123abcd") << false
                             << null << quint64(0) << null << quint64(0) << null;
    QTest::newRow("3 fields") << QByteArray("a::1::b") << false
                              << null << quint64(0) << null << quint64(0) << null;
    QTest::newRow("4 fields") << QByteArray("a::1::b::2") << false
                              << null << quint64(0) << null << quint64(0) << null;
    QTest::newRow("6 fields") << QByteArray("a::1::b::2::c::d") << false
                              << null << quint64(0) << null << quint64(0) << null;
}

void TestMakeDownloadReplaceListFunc::fieldCount()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    // The key file.bin sits directly in section 1234, and nothing is installed or cached for it.
    QVERIFY(writeProductIni("[1234]\nfile.bin=" + value + "\n"));

    QCOMPARE(runFunc(), valid);
    // On an invalid line the func returns false and keeps no entry, even though the line is the
    // only one.
    if (!valid) {
        QCOMPARE(messages.last(),
                 QStringLiteral("warning: product ini contains invalid line in section 1234"));
        QVERIFY(plan.downloadList.isEmpty());
        QVERIFY(plan.replaceList.isEmpty());
        return;
    }
    // Nothing installed and nothing cached: the file is fetched and installed.
    QCOMPARE(plan.downloadList.size(), 1);
    QCOMPARE(plan.replaceList.size(), 1);
    const FileDownloadSpecification& download = plan.downloadList.first();
    QCOMPARE(download.section, QStringLiteral("1234"));
    QCOMPARE(download.fileName, QStringLiteral("file.bin"));
    QTEST(download.md5, "md5");
    QTEST(download.size, "size");
    const FileReplaceSpecification& replace = plan.replaceList.first();
    QFETCH(QString, unzippedFileName);
    QCOMPARE(replace.section, QStringLiteral("1234"));
    QCOMPARE(replace.fileName, QStringLiteral("file.bin"));
    QTEST(replace.downloadSize, "size");
    // installedSize is the download size for a plain entry and the unpacked size once an unpacked
    // name is set; an empty name counts as none, so the empty-destination row gives 10, not 30.
    QCOMPARE(replace.installedSize(), unzippedFileName.isEmpty() ? download.size : replace.unzippedSize);
    QTEST(replace.unzippedMd5, "unzippedMd5");
    QFETCH(QString, unzippedMd5);
    // QTEST compares with operator==, under which a null and an empty QString are equal, so
    // nullness is checked separately.
    QCOMPARE(replace.unzippedMd5.isNull(), unzippedMd5.isNull());
    QTEST(replace.unzippedSize, "unzippedSize");
    QTEST(replace.unzippedFileName, "unzippedFileName");
    QCOMPARE(replace.unzippedFileName.isNull(), unzippedFileName.isNull());
}

void TestMakeDownloadReplaceListFunc::keysInSubdirectories()
{
    // Keys may contain slashes; each download keeps its section and the full key as its file name.
    QVERIFY(writeProductIni("[bin]\nplugins/voice.so=aa::1\nupdate=bb::2\n"));
    QVERIFY(runFunc());
    QStringList names;
    for (const FileDownloadSpecification& d : qAsConst(plan.downloadList))
        names << d.section + QLatin1Char('|') + d.fileName;
    // Sorted because only the set of entries is checked here, not their order.
    names.sort();
    QCOMPARE(names, QStringList({"bin|plugins/voice.so", "bin|update"}));
    QCOMPARE(plan.replaceList.size(), 2);
}

void TestMakeDownloadReplaceListFunc::deleteSectionNameIsCaseSensitive()
{
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/old.txt"), "old"));
    // [Delete] is an ordinary section, so its old.txt, whose installed content has another digest,
    // is fetched and installed; only the lower-case [delete] removes old.txt.
    QVERIFY(writeProductIni("[Delete]\nold.txt=aa::3\n[delete]\nold.txt=\n"));

    QVERIFY(runFunc());
    QCOMPARE(plan.downloadList.size(), 1);
    QCOMPARE(plan.downloadList.first().section, QStringLiteral("Delete"));
    QCOMPARE(plan.downloadList.first().fileName, QStringLiteral("old.txt"));
    QCOMPARE(plan.replaceList.size(), 1);
    QCOMPARE(plan.deleteList, QList<QString>{QStringLiteral("old.txt")});
}

void TestMakeDownloadReplaceListFunc::deleteOnlyProductIni()
{
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/a.txt"), "a"));
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/sub/b.txt"), "b"));
    QVERIFY(QDir().mkpath(installDir + QStringLiteral("/somedir")));
    // Delete values are ignored, as sub/b.txt shows, while missing files and the directory somedir
    // are left out of the list.
    QVERIFY(writeProductIni("[delete]\na.txt=\nsub/b.txt=whatever::1\nmissing.txt=\n"
                            "sub/missing.txt=\nsomedir=\n"));

    QVERIFY(runFunc());
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QList<QString> deleted = plan.deleteList;
    std::sort(deleted.begin(), deleted.end());
    // Only the two existing regular files are deleted; a run with nothing to install still
    // succeeds.
    QCOMPARE(deleted, QList<QString>({"a.txt", "sub/b.txt"}));
    // Every delete key counts as one progress step, including the three that yield nothing.
    QCOMPARE(progressValues.size(), 5);
}

void TestMakeDownloadReplaceListFunc::installedAndCachedChecks_data()
{
    QTest::addColumn<QByteArray>("installed"); // null: no installed file
    QTest::addColumn<QByteArray>("cached");    // null: no download left in the temporary directory
    QTest::addColumn<bool>("inReplaceList");
    QTest::addColumn<bool>("inDownloadList");

    // The product ini always expects current; each row sets the installed and the cached file to
    // current, stale or none.
    const QByteArray current("new content");
    const QByteArray stale("old content");
    const QByteArray none;
    QTest::newRow("installed current, nothing cached") << current << none << false << false;
    QTest::newRow("installed current, stale cache") << current << stale << false << false;
    // A current installed file needs nothing, whatever the cache holds.
    QTest::newRow("installed current, cache current") << current << current << false << false;
    // A missing or stale installed file is always replaced; it is fetched only when the temporary
    // directory lacks a file with the expected digest.
    QTest::newRow("missing, cache current") << none << current << true << false;
    QTest::newRow("missing, cache stale") << none << stale << true << true;
    QTest::newRow("missing, nothing cached") << none << none << true << true;
    QTest::newRow("installed stale, nothing cached") << stale << none << true << true;
    QTest::newRow("installed stale, cache current") << stale << current << true << false;
    // An empty installed file differs from the expected digest like any other stale content.
    QTest::newRow("installed empty") << QByteArray("") << none << true << true;
}

void TestMakeDownloadReplaceListFunc::installedAndCachedChecks()
{
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, cached);
    QFETCH(bool, inReplaceList);
    QFETCH(bool, inDownloadList);
    const QByteArray current("new content");
    // Upper-case digest: the comparison ignores case.
    QVERIFY(writeProductIni("[1234]\nlib/voice.so=" + TestFiles::md5Hex(current).toUpper().toLatin1() + "::11\n"));
    if (!installed.isNull())
        QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/lib/voice.so"), installed));
    if (!cached.isNull())
        QVERIFY(TestFiles::writeFile(configuration.tempDir + QStringLiteral("/lib/voice.so"), cached));

    QVERIFY(runFunc());
    QCOMPARE(plan.replaceList.size(), inReplaceList ? 1 : 0);
    QCOMPARE(plan.downloadList.size(), inDownloadList ? 1 : 0);
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::unpackedFileChecks_data()
{
    QTest::addColumn<QString>("installedPath");
    QTest::addColumn<QByteArray>("installed");
    QTest::addColumn<QByteArray>("cached");
    QTest::addColumn<bool>("inReplaceList");
    QTest::addColumn<bool>("inDownloadList");

    // For a packed key the installed check uses the unpacked destination and the unpacked digest,
    // while the cache check uses the key and the packed digest.
    const QByteArray packed("packed bytes");
    const QByteArray unpacked("unpacked bytes");
    const QByteArray none;
    QTest::newRow("unpacked file current") << "bin/client" << unpacked << none << false << false;
    // A file at the key path itself is not looked at, so the entry is fetched as if nothing were
    // installed.
    QTest::newRow("installed under key only") << "bin/client.gz" << packed << none << true << true;
    // The destination holding the packed bytes fails the unpacked digest.
    QTest::newRow("unpacked file has packed content")
        << "bin/client" << packed << none << true << true;
    // installedPath is unused here, since a null installed writes nothing to the install
    // directory.
    QTest::newRow("packed download cached") << "" << none << packed << true << false;
    // A cached file holding the unpacked bytes fails the packed digest and is fetched again.
    QTest::newRow("cache holds unpacked content") << "" << none << unpacked << true << true;
}

void TestMakeDownloadReplaceListFunc::unpackedFileChecks()
{
    QFETCH(QString, installedPath);
    QFETCH(QByteArray, installed);
    QFETCH(QByteArray, cached);
    QFETCH(bool, inReplaceList);
    QFETCH(bool, inDownloadList);
    const QByteArray packed("packed bytes");
    const QByteArray unpacked("unpacked bytes");
    // Fields: packed digest and size 12 (packed bytes), unpacked digest and size 14 (unpacked
    // bytes), destination bin/client.
    QVERIFY(writeProductIni("[1234]\nbin/client.gz=" + TestFiles::md5Hex(packed).toLatin1() + "::12::" + TestFiles::md5Hex(unpacked).toLatin1()
                            + "::14::bin/client\n"));
    if (!installed.isNull())
        QVERIFY(TestFiles::writeFile(installDir + QLatin1Char('/') + installedPath, installed));
    if (!cached.isNull())
        QVERIFY(TestFiles::writeFile(configuration.tempDir + QStringLiteral("/bin/client.gz"), cached));

    QVERIFY(runFunc());
    QCOMPARE(plan.replaceList.size(), inReplaceList ? 1 : 0);
    QCOMPARE(plan.downloadList.size(), inDownloadList ? 1 : 0);
    if (inReplaceList) {
        QCOMPARE(plan.replaceList.first().pureDestFilePath(), QStringLiteral("bin/client"));
        // The old name follows the unpacked destination, not the key bin/client.gz.
        QCOMPARE(plan.replaceList.first().oldDestFileName(), QStringLiteral("bin/_old_client"));
    }
}

void TestMakeDownloadReplaceListFunc::progressReachesOneAtLastKey()
{
    // Seven keys: 1/7 .. 7/7, where 7/7 must be exactly 1.0 (no accumulated rounding).
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/gone.txt"), "x"));
    // Three keys in 1234, two in delete and two in 5678: every key, including not-here, which
    // names no file, gives one progress step.
    QVERIFY(writeProductIni("[1234]\na=aa::1\nb=bb::2\nc=cc::3\n[delete]\ngone.txt=\nnot-here=\n"
                            "[5678]\nd=dd::4\ne/f=ee::5::ff::6::e/g\n"));

    QVERIFY(runFunc());
    QCOMPARE(progressValues.size(), 7);
    for (int i = 0; i < progressValues.size(); ++i)
        QCOMPARE(progressValues.at(i), qreal(i + 1) / 7.0);
    // QCOMPARE on qreal allows a fuzzy difference, so the exact comparison with 1.0 is checked on
    // its own.
    QVERIFY(progressValues.last() == 1.0);
    // a, b, c, d and e/f are all replaced since nothing is installed; gone.txt is the only delete
    // key naming an existing file.
    QCOMPARE(plan.replaceList.size(), 5);
    QCOMPARE(plan.deleteList, QList<QString>{QStringLiteral("gone.txt")});
    QCOMPARE(messages.first(), QStringLiteral("Compiling download and replace list"));
}

void TestMakeDownloadReplaceListFunc::manyFilesKeepTheProductIniOrder()
{
    // Enough files that every hashing thread gets some, of very different sizes so that they
    // finish out of order: the lists still follow the product ini, and progress counts up by one
    // key at a time.
    QByteArray ini = "[sec]\n";
    QStringList outdated;
    QStringList toFetch;
    for (int i = 0; i < 60; ++i) {
        // Two-digit names, f00 to f59, make name order and loop order agree, so the expected lists
        // built in this loop follow the product ini's order.
        const QString name = QStringLiteral("f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        // Every seventh file is 3 MiB and the rest are 100 to 159 bytes, so hashing times differ
        // widely; each file repeats one byte chosen by its index.
        const QByteArray content(i % 7 == 0 ? 3 * 1024 * 1024 : 100 + i, char('a' + i % 26));
        // i % 3 of 0: installed current; 1: installed old with a current copy cached; 2: installed
        // old with nothing cached.
        const bool current = i % 3 == 0;
        const bool cached = i % 3 == 1;
        QVERIFY(TestFiles::writeFile(installDir + QLatin1Char('/') + name, current ? content : QByteArray("old")));
        if (cached)
            QVERIFY(TestFiles::writeFile(configuration.tempDir + QLatin1Char('/') + name, content));
        // Each line is name=md5::size, using the content's own digest and length.
        ini += name.toLatin1() + '=' + TestFiles::md5Hex(content).toLatin1() + "::" + QByteArray::number(content.size()) + '\n';
        // Of the 60 files, the 40 with i % 3 of 1 or 2 are replaced, and the 20 with i % 3 of 2
        // are also fetched.
        if (!current)
            outdated << name;
        if (!current && !cached)
            toFetch << name;
    }
    // Only a lower bound is checked; the test does not fix how many threads hash.
    QVERIFY(MakeDownloadReplaceListFunc::hashingThreads() >= 1);
    QVERIFY(writeProductIni(ini));

    QVERIFY(runFunc());
    QStringList replaced;
    for (const FileReplaceSpecification& entry : qAsConst(plan.replaceList))
        replaced << entry.fileName;
    QStringList fetched;
    for (const FileDownloadSpecification& entry : qAsConst(plan.downloadList))
        fetched << entry.fileName;
    // Compared in order, not sorted: results from threads that finish out of order must still land
    // in product ini order.
    QCOMPARE(replaced, outdated);
    QCOMPARE(fetched, toFetch);
    QCOMPARE(progressValues.size(), 60);
    for (int i = 0; i < progressValues.size(); ++i)
        QCOMPARE(progressValues.at(i), qreal(i + 1) / 60.0);
}

void TestMakeDownloadReplaceListFunc::noFiles_data()
{
    QTest::addColumn<QByteArray>("text"); // null: no product ini at all
    // A null text writes no file at all, unlike the empty row after it.
    QTest::newRow("missing product ini") << QByteArray();
    QTest::newRow("empty product ini") << QByteArray("");
    // QSettings files keys that come before any section under General, and the next row shows that
    // General is not read for files.
    QTest::newRow("keys outside any section") << QByteArray("a=aa::1\n");
    QTest::newRow("General section only") << QByteArray("[General]\na=aa::1\n");
    QTest::newRow("empty sections") << QByteArray("[1234]\n[delete]\n");
}

void TestMakeDownloadReplaceListFunc::noFiles()
{
    QFETCH(QByteArray, text);
    if (!text.isNull())
        QVERIFY(writeProductIni(text));
    // With nothing to do the run returns false after exactly these two messages and with no
    // progress, so a file list is required.
    QVERIFY(!runFunc());
    QCOMPARE(messages, QStringList({"Compiling download and replace list",
                                    "no files in product ini"}));
    QVERIFY(progressValues.isEmpty());
}

void TestMakeDownloadReplaceListFunc::invalidLineInLastSectionAbandonsPlan()
{
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/gone.txt"), "x"));
    // Qt lists sections in name order, so "zzz" comes last.
    QVERIFY(writeProductIni("[1234]\na=aa::1\n[delete]\ngone.txt=\n[zzz]\nok=bb::2\nbad=cc::3::4\n"));

    // The good sections read before zzz, including the delete of the existing gone.txt, are
    // dropped together with the invalid line.
    QVERIFY(!runFunc());
    QCOMPARE(messages.last(), QStringLiteral("warning: product ini contains invalid line in section zzz"));
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::unsafePaths_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("unsafePath"); // null: the product ini is accepted
    QTest::addColumn<QString>("section");

    const QString accepted;
    // Absolute keys and .. components are rejected wherever they occur; the warning names the path
    // as written, together with its section.
    QTest::newRow("absolute key") << QByteArray("[1234]\n/etc/cron.d/x=aa::1\n")
                                  << "/etc/cron.d/x" << "1234";
    QTest::newRow("key climbing out") << QByteArray("[1234]\n../../up.txt=aa::1\n")
                                      << "../../up.txt" << "1234";
    QTest::newRow("key climbing out in the middle") << QByteArray("[1234]\nlib/../../x=aa::1\n")
                                                    << "lib/../../x" << "1234";
    QTest::newRow("key ending in ..") << QByteArray("[1234]\nlib/..=aa::1\n") << "lib/.." << "1234";
    QTest::newRow("key naming the directory itself") << QByteArray("[1234]\n.=aa::1\n")
                                                     << "." << "1234";
    // The fifth field is checked as well, since it becomes the install destination.
    QTest::newRow("field 5 climbing out")
        << QByteArray("[1234]\nbin/x.gz=aa::1::bb::2::../x\n") << "../x" << "1234";
    QTest::newRow("field 5 absolute")
        << QByteArray("[1234]\nbin/x.gz=aa::1::bb::2::/usr/bin/x\n") << "/usr/bin/x" << "1234";
    // The reader strips the quotes, so the path reported and rejected is :/x, a Qt resource path.
    QTest::newRow("field 5 resource path")
        << QByteArray("[1234]\nbin/x.gz=aa::1::bb::2::\":/x\"\n") << ":/x" << "1234";
    // Delete keys obey the same rules and are reported in section delete.
    QTest::newRow("absolute delete key") << QByteArray("[delete]\n/etc/passwd=\n")
                                         << "/etc/passwd" << "delete";
    QTest::newRow("delete key climbing out") << QByteArray("[delete]\n../outside.txt=\n")
                                             << "../outside.txt" << "delete";
    // Section names are checked as path parts too; . and .. are rejected.
    QTest::newRow("section of two dots") << QByteArray("[..]\nx=aa::1\n") << ".." << "..";
    QTest::newRow("section of one dot") << QByteArray("[.]\nx=aa::1\n") << "." << ".";
    // The reader splits "[../up]" into the section ".." and the key "up/x".
    QTest::newRow("section climbing out") << QByteArray("[../up]\nx=aa::1\n") << ".." << "..";
    // "[/x]" reads as the nameless section, whose keys are those of every section.
    QTest::newRow("section with a leading slash") << QByteArray("[a]\nb=aa::1\n[/x]\nz=aa::1\n") << "" << "";
    // An unsafe line in the last section still empties the plan built from the sections before it.
    QTest::newRow("unsafe line after good ones")
        << QByteArray("[1234]\na=aa::1\n[delete]\ngone.txt=\n[zzz]\n../b=aa::1\n")
        << "../b" << "zzz";

    // Dots inside or at the ends of a name, hidden names and a leading ./ are accepted; . or .. as
    // a whole key or component is rejected in the rows above.
    QTest::newRow("dots inside a name") << QByteArray("[1234]\na..b=aa::1\n") << accepted << "";
    QTest::newRow("dots at name ends") << QByteArray("[1234]\n..a=aa::1\nb..=bb::2\n")
                                       << accepted << "";
    QTest::newRow("hidden file in directory") << QByteArray("[1234]\nlib/.hidden/x=aa::1\n")
                                              << accepted << "";
    QTest::newRow("dots in directory name") << QByteArray("[1234]\na/..b/c=aa::1\n")
                                            << accepted << "";
    QTest::newRow("field 5 with dots inside") << QByteArray("[1234]\nx.gz=aa::1::bb::2::a..b\n")
                                              << accepted << "";
    QTest::newRow("current directory prefix") << QByteArray("[1234]\n./a=aa::1\n")
                                              << accepted << "";
    QTest::newRow("delete key with dots inside") << QByteArray("[delete]\nold..txt=\n")
                                                 << accepted << "";
}

void TestMakeDownloadReplaceListFunc::sharedPaths_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("warning"); // null: accepted
    const QString accepted;
    // The warning names the shared destination once, then each key with its section, in the order
    // they are read.
    QTest::newRow("one key in two sections") << QByteArray("[a]\nx.txt=aa::1\n[b]\nx.txt=bb::2\n")
                                             << "warning: product ini installs x.txt twice (x.txt in section a "
                                                "and x.txt in section b)";
    // A plain key and a packed entry that unpacks onto it share one destination.
    QTest::newRow("plain and packed entry, one destination")
        << QByteArray("[a]\nbin/tool=aa::1\nbin/tool.gz=bb::2::cc::3::bin/tool\n")
        << "warning: product ini installs bin/tool twice (bin/tool in section a and bin/tool.gz in section a)";
    QTest::newRow("two packed entries, one destination")
        << QByteArray("[a]\nx.gz=aa::1::cc::3::lib/x\n[b]\ny.gz=bb::2::dd::4::lib/x\n")
        << "warning: product ini installs lib/x twice (x.gz in section a and y.gz in section b)";
    // Destinations are compared after removing . components and doubled slashes, and the warning
    // reports the cleaned form.
    QTest::newRow("destinations equal once cleaned")
        << QByteArray("[a]\nlib/x=aa::1\nz.gz=bb::2::cc::3::lib/./x\n")
        << "warning: product ini installs lib/x twice (lib/x in section a and z.gz in section a)";
    QTest::newRow("destinations equal once cleaned, double slash")
        << QByteArray("[a]\nlib/x=aa::1\nz.gz=bb::2::cc::3::lib//x\n")
        << "warning: product ini installs lib/x twice (lib/x in section a and z.gz in section a)";
    // The destinations x and y differ, but one key in two sections is rejected too, reported with
    // fetches instead of installs.
    QTest::newRow("one download for two destinations")
        << QByteArray("[a]\nx=aa::1\n[b]\nx=bb::2::cc::3::y\n")
        << "warning: product ini fetches x twice (x in section a and x in section b)";
    // The same base name in two directories, names differing only in case, and a path both
    // installed and deleted are all accepted.
    QTest::newRow("one name in two directories") << QByteArray("[a]\nlib/x=aa::1\nbin/x=bb::2\n") << accepted;
    QTest::newRow("names differing in case") << QByteArray("[a]\nx=aa::1\nX=bb::2\n") << accepted;
    QTest::newRow("installed and in the delete section") << QByteArray("[a]\nx=aa::1\n[delete]\nx=\n")
                                                         << accepted;
}

void TestMakeDownloadReplaceListFunc::sharedPaths()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, warning);
    QVERIFY(writeProductIni(text));
    const bool ok = runFunc();
    if (warning.isNull()) {
        // On failure the recorded messages are printed to explain why the row was refused.
        QVERIFY2(ok, qPrintable(messages.join(QLatin1Char('\n'))));
        // An accepted row must not raise a duplicate warning even as a message that lets the run
        // succeed.
        QVERIFY(!messages.join(QLatin1Char('\n')).contains(QLatin1String("twice")));
        QVERIFY(!plan.replaceList.isEmpty());
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(messages.last(), warning);
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::unsafePaths()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, unsafePath);
    QFETCH(QString, section);
    // Files that an unsafe plan would reach: they must not show up in any list.
    QVERIFY(TestFiles::writeFile(root->filePath(QStringLiteral("outside.txt")), "outside"));
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/gone.txt"), "x"));
    QVERIFY(writeProductIni(text));

    const bool ok = runFunc();
    // For accepted rows only a successful run without an unsafe warning is required; their section
    // column is empty and unused.
    if (unsafePath.isNull()) {
        QVERIFY(ok);
        QVERIFY(!messages.join(QLatin1Char('\n')).contains(QLatin1String("unsafe")));
        return;
    }
    QVERIFY(!ok);
    // The warning is the last message and names the path as the row gives it, with its section.
    QCOMPARE(messages.last(), QStringLiteral("warning: product ini contains unsafe path %1 in section %2")
                                  .arg(unsafePath, section));
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::reservedPaths_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reservedPath"); // null: the product ini is accepted
    QTest::addColumn<QString>("section");

    const QString accepted;
    // The journal's top-level name is rejected as a key, as a directory above a key, as an
    // unpacked destination and as a delete key; a leading ./ does not hide it.
    QTest::newRow("key equal to the journal") << QByteArray("[1234]\n.corvela_replace.journal=aa::1\n")
                                              << ".corvela_replace.journal" << "1234";
    QTest::newRow("key below the journal") << QByteArray("[1234]\n.corvela_replace.journal/x=aa::1\n")
                                           << ".corvela_replace.journal/x" << "1234";
    QTest::newRow("journal spelled with ./") << QByteArray("[1234]\n./.corvela_replace.journal=aa::1\n")
                                             << "./.corvela_replace.journal" << "1234";
    QTest::newRow("field 5 unpacking onto the journal")
        << QByteArray("[1234]\nx.gz=aa::1::bb::2::.corvela_replace.journal\n") << ".corvela_replace.journal"
        << "1234";
    QTest::newRow("delete key naming the journal") << QByteArray("[delete]\n.corvela_replace.journal=\n")
                                                   << ".corvela_replace.journal" << "delete";

    // The staging prefix is rejected at the start of a file name in any directory, as an unpacked
    // destination and as a top-level directory name.
    QTest::newRow("staging name of a file") << QByteArray("[1234]\n.corvela_new_update=aa::1\n")
                                            << ".corvela_new_update" << "1234";
    QTest::newRow("staging name in a subdirectory") << QByteArray("[1234]\nlib/.corvela_new_x.so=aa::1\n")
                                                    << "lib/.corvela_new_x.so" << "1234";
    QTest::newRow("field 5 unpacking onto a staging name")
        << QByteArray("[1234]\nx.gz=aa::1::bb::2::plugins/.corvela_new_voice.so\n") << "plugins/.corvela_new_voice.so"
        << "1234";
    QTest::newRow("staging prefix as a directory") << QByteArray("[1234]\n.corvela_new_dir/x=aa::1\n")
                                                   << ".corvela_new_dir/x" << "1234";
    // The delta directory and everything below it are reserved, as are paths below the prepared
    // files' directory, for keys, destinations and delete keys alike.
    QTest::newRow("delta directory") << QByteArray("[1234]\n.corvela_deltas=aa::1\n") << ".corvela_deltas" << "1234";
    QTest::newRow("key below the delta directory")
        << QByteArray("[1234]\n.corvela_deltas/rebuilt/x=aa::1\n") << ".corvela_deltas/rebuilt/x" << "1234";
    QTest::newRow("field 5 unpacking into the delta directory")
        << QByteArray("[1234]\nx.gz=aa::1::bb::2::.corvela_deltas/x\n") << ".corvela_deltas/x" << "1234";
    QTest::newRow("delete key in the delta directory") << QByteArray("[delete]\n.corvela_deltas/x=\n")
                                                       << ".corvela_deltas/x" << "delete";
    QTest::newRow("key below the prepared files' directory")
        << QByteArray("[1234]\n.corvela_prepared/lib/x.so=aa::1\n") << ".corvela_prepared/lib/x.so" << "1234";
    QTest::newRow("field 5 unpacking into the prepared files' directory")
        << QByteArray("[1234]\nx.gz=aa::1::bb::2::.corvela_prepared/x\n") << ".corvela_prepared/x" << "1234";
    // These names are reserved only at top level and only as whole names; the staging prefix
    // counts only at the start of a name.
    QTest::newRow("delta directory's name in a subdirectory")
        << QByteArray("[1234]\nsub/.corvela_deltas/x=aa::1\n") << accepted << "";
    QTest::newRow("prefix inside a name") << QByteArray("[1234]\nx.corvela_new_y=aa::1\n") << accepted << "";
    QTest::newRow("longer name") << QByteArray("[1234]\n.corvela_replace.journal.txt=aa::1\n") << accepted << "";
    QTest::newRow("same name in a subdirectory")
        << QByteArray("[1234]\nsub/.corvela_replace.journal=aa::1\n") << accepted << "";
}

void TestMakeDownloadReplaceListFunc::reservedPaths()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reservedPath);
    QFETCH(QString, section);
    QVERIFY(writeProductIni(text));

    const bool ok = runFunc();
    if (reservedPath.isNull()) {
        QVERIFY(ok);
        QVERIFY(!messages.join(QLatin1Char('\n')).contains(QLatin1String("reserved")));
        return;
    }
    QVERIFY(!ok);
    // The warning is the last message and names the path as written, its section, and the reason
    // for refusing it.
    QCOMPARE(messages.last(),
             QStringLiteral("warning: product ini names %1 in section %2, which is reserved for the updater's own files")
                 .arg(reservedPath, section));
    QVERIFY(plan.downloadList.isEmpty());
    QVERIFY(plan.replaceList.isEmpty());
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::rerunStartsFromEmptyPlan()
{
    QVERIFY(writeProductIni("[1234]\na=aa::1\n"));
    // Leftovers put into the plan before the run must vanish.
    FileDownloadSpecification leftover;
    leftover.fileName = QStringLiteral("leftover");
    plan.downloadList.append(leftover);
    plan.deleteList.append(QStringLiteral("leftover"));

    QVERIFY(runFunc());
    // A second run on the same plan gives the same single entry, not two.
    QVERIFY(runFunc());
    QCOMPARE(plan.downloadList.size(), 1);
    QCOMPARE(plan.downloadList.first().fileName, QStringLiteral("a"));
    QCOMPARE(plan.replaceList.size(), 1);
    QVERIFY(plan.deleteList.isEmpty());
}

void TestMakeDownloadReplaceListFunc::deltaIndexChoosesPatches_data()
{
    QTest::addColumn<bool>("compressed");  // stored gzip-compressed on the mirror
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<QString>("target");   // the patch's target: "installed form", "other", "packed form"
    QTest::addColumn<QString>("installed"); // "source", "other", "missing"
    QTest::addColumn<QString>("leftover");  // in the temporary directory from an earlier run
    QTest::addColumn<QString>("outcome");

    const QString form("installed form");
    // A patch is offered when the installed file matches the index's source digest and the patch
    // leads to the installed form's digest, which for a compressed entry is the unpacked digest.
    QTest::newRow("patch offered") << false << true << form << "source" << "" << "patch download";
    QTest::newRow("patch offered for a compressed file") << true << true << form << "source" << "" << "patch download";
    QTest::newRow("no index") << false << false << form << "source" << "" << "full download";
    QTest::newRow("patch leads elsewhere") << false << true << "other" << "source" << "" << "full download";
    // A patch leading to the packed form is not used, since the rebuilt file must equal the
    // installed, unpacked form.
    QTest::newRow("patch leads to the packed form") << true << true << "packed form" << "source" << "" << "full download";
    QTest::newRow("installed file is another") << false << true << form << "other" << "" << "full download";
    QTest::newRow("installed file is missing") << false << true << form << "missing" << "" << "full download";

    // A leftover rebuilt file with the target digest is installed directly, with no download or
    // rebuild.
    QTest::newRow("rebuilt file there") << false << true << form << "source" << "rebuilt" << "rebuilt";
    QTest::newRow("rebuilt file there, compressed") << true << true << form << "source" << "rebuilt" << "rebuilt";
    // A rebuilt file with other content is ignored, and the patch is downloaded again.
    QTest::newRow("wrong rebuilt file there") << false << true << form << "source" << "wrong rebuilt" << "patch download";
    // Without an index a leftover rebuilt file is not considered at all.
    QTest::newRow("rebuilt file there, no index") << false << false << form << "source" << "rebuilt" << "full download";
    // A cached patch with the expected digest needs only the rebuild step.
    QTest::newRow("patch there") << false << true << form << "source" << "patch" << "rebuild only";
    // A cached patch with another digest is downloaded again.
    QTest::newRow("damaged patch there") << false << true << form << "source" << "damaged patch" << "patch download";
    // A cached whole download with the stored digest is used instead of the patch.
    QTest::newRow("whole file there") << false << true << form << "source" << "full" << "full cached";
    QTest::newRow("whole file there, compressed") << true << true << form << "source" << "full" << "full cached";
}

void TestMakeDownloadReplaceListFunc::deltaIndexChoosesPatches()
{
    QFETCH(bool, compressed);
    QFETCH(bool, withIndex);
    QFETCH(QString, target);
    QFETCH(QString, installed);
    QFETCH(QString, leftover);
    QFETCH(QString, outcome);

    // The old and new contents differ only by a tail; the compressed rows store the new content
    // gzipped.
    const QByteArray oldContent = TestFiles::pattern(5000, 1);
    const QByteArray newContent = oldContent + "and a new tail";
    const QByteArray packed = ReleaseBuilder::gzip(newContent);
    const QByteArray stored = compressed ? packed : newContent;
    const QString path = QStringLiteral("lib/x.so");
    // A compressed entry is keyed by the .gz name and unpacks to path through the five-field form;
    // a plain entry uses path itself as key.
    const QString key = compressed ? path + QStringLiteral(".gz") : path;
    const QString storedMd5 = TestFiles::md5Hex(stored);
    const QString newMd5 = TestFiles::md5Hex(newContent);
    const QString oldMd5 = TestFiles::md5Hex(oldContent);
    QByteArray line = key.toUtf8() + '=' + storedMd5.toLatin1() + "::" + QByteArray::number(stored.size());
    if (compressed)
        line += "::" + newMd5.toLatin1() + "::" + QByteArray::number(newContent.size()) + "::" + path.toUtf8();
    // other.txt is installed below with its expected content, so it needs no change.
    QVERIFY(writeProductIni("[client]\n" + line + "\nother.txt=" + TestFiles::md5Hex("other").toLatin1() + "::5\n"));

    if (installed == QLatin1String("source"))
        QVERIFY(TestFiles::writeFile(installDir + '/' + path, oldContent));
    else if (installed == QLatin1String("other"))
        QVERIFY(TestFiles::writeFile(installDir + '/' + path, "something else"));

    const QByteArray patchBytes("not a real patch, never applied here");
    DeltaPatch patch;
    // The target digest picks the row's case: the digest of other bytes, of the packed form, or of
    // newContent, the installed form.
    patch.targetMd5 = target == QLatin1String("other") ? TestFiles::md5Hex("other")
                      : target == QLatin1String("packed form") ? TestFiles::md5Hex(packed)
                                                                : newMd5;
    // The patch path is the source digest, the install path and .zst; the patch is stored under
    // that path inside the delta directory in the temporary directory.
    patch.patchPath = oldMd5 + '/' + path + QStringLiteral(".zst");
    patch.patchMd5 = TestFiles::md5Hex(patchBytes);
    patch.patchSize = quint64(patchBytes.size());
    DeltaIndex index;
    // Indexed by the installed path and the digest of the installed source.
    index.add(path, oldMd5, patch);
    // A patch for a file of the release that is not to be changed plays no part.
    index.add(QStringLiteral("other.txt"), oldMd5, patch);
    QVERIFY(TestFiles::writeFile(installDir + QStringLiteral("/other.txt"), "other"));

    const QString temp = configuration.tempDir + '/';
    // Where a rebuilt file and a downloaded patch are expected, relative to the temporary
    // directory.
    const QString rebuilt = QStringLiteral(".corvela_deltas/rebuilt/") + path;
    const QString patchFile = QStringLiteral(".corvela_deltas/") + patch.patchPath;
    if (leftover == QLatin1String("rebuilt"))
        QVERIFY(TestFiles::writeFile(temp + rebuilt, newContent));
    else if (leftover == QLatin1String("wrong rebuilt"))
        QVERIFY(TestFiles::writeFile(temp + rebuilt, oldContent));
    else if (leftover == QLatin1String("patch"))
        QVERIFY(TestFiles::writeFile(temp + patchFile, patchBytes));
    else if (leftover == QLatin1String("damaged patch"))
        QVERIFY(TestFiles::writeFile(temp + patchFile, "not a real patch, never applied her"));
    else if (leftover == QLatin1String("full"))
        QVERIFY(TestFiles::writeFile(temp + key, stored));

    QVERIFY(runFunc(withIndex ? &index : nullptr));
    QVERIFY(plan.deleteList.isEmpty());
    // No row plans a fallback download in advance; each rebuild carries its own fullDownload
    // instead.
    QVERIFY(plan.fallbackDownloadList.isEmpty());
    // The entry is installed in every case; only its source differs.
    QCOMPARE(plan.replaceList.size(), 1);
    const FileReplaceSpecification& replace = plan.replaceList.first();
    QCOMPARE(replace.section, QStringLiteral("client"));
    QCOMPARE(replace.fileName, key);
    QCOMPARE(replace.pureDestFilePath(), path);
    const bool fromPatch = outcome == QLatin1String("patch download") || outcome == QLatin1String("rebuild only")
                           || outcome == QLatin1String("rebuilt");
    // When the entry comes from a patch, replace names the rebuilt file as its source; otherwise
    // sourceFile is empty.
    QCOMPARE(replace.sourceFile, fromPatch ? rebuilt : QString());

    if (outcome == QLatin1String("patch download")) {
        QCOMPARE(plan.downloadList.size(), 1);
        const FileDownloadSpecification& download = plan.downloadList.first();
        // A patch download goes to section deltas, is stored inside the delta directory and is
        // optional, unlike the full download below.
        QCOMPARE(download.section, QStringLiteral("deltas"));
        QCOMPARE(download.fileName, patch.patchPath);
        QCOMPARE(download.localFileName(), patchFile);
        QCOMPARE(download.md5, patch.patchMd5);
        QCOMPARE(download.size, patch.patchSize);
        QVERIFY(download.optional);
    } else if (outcome == QLatin1String("full download")) {
        QCOMPARE(plan.downloadList.size(), 1);
        const FileDownloadSpecification& download = plan.downloadList.first();
        QCOMPARE(download.section, QStringLiteral("client"));
        QCOMPARE(download.fileName, key);
        // A full download is stored under its key.
        QCOMPARE(download.localFileName(), key);
        QCOMPARE(download.md5, storedMd5);
        QCOMPARE(download.size, quint64(stored.size()));
        QVERIFY(!download.optional);
    } else {
        QVERIFY(plan.downloadList.isEmpty());
    }

    if (outcome == QLatin1String("patch download") || outcome == QLatin1String("rebuild only")) {
        QCOMPARE(plan.rebuildList.size(), 1);
        const DeltaRebuildSpecification& rebuild = plan.rebuildList.first();
        QCOMPARE(rebuild.installedPath, path);
        // sourceMd5 is the old installed file's digest, targetMd5 the new installed form's and
        // patchMd5 the patch's.
        QCOMPARE(rebuild.sourceMd5, oldMd5);
        QCOMPARE(rebuild.patchFile, patchFile);
        QCOMPARE(rebuild.patchMd5, patch.patchMd5);
        QCOMPARE(rebuild.targetMd5, newMd5);
        QCOMPARE(rebuild.rebuiltFile, rebuilt);
        // What is fetched instead if the patch fails.
        QCOMPARE(rebuild.fullDownload.section, QStringLiteral("client"));
        QCOMPARE(rebuild.fullDownload.fileName, key);
        QCOMPARE(rebuild.fullDownload.md5, storedMd5);
        QCOMPARE(rebuild.fullDownload.size, quint64(stored.size()));
        // Its localName is left empty and it is not optional, like the plain full download checked
        // above.
        QVERIFY(rebuild.fullDownload.localName.isEmpty());
        QVERIFY(!rebuild.fullDownload.optional);
    } else {
        QVERIFY(plan.rebuildList.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestMakeDownloadReplaceListFunc)
#include "tst_makedownloadreplacelistfunc.moc"

