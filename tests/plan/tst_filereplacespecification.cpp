/*
 * Checks how FileReplaceSpecification derives install destinations from its key and an optional
 * unpacked name. makeSpec fills a fixed section and the two names. Each row lists what hasUnzip,
 * pureDestFilePath and oldDestFileName must return, and destination also requires destFileName
 * with an empty prefix and with _old_ to agree with those two methods.
 */
#include <QtTest>

#include "plan/filereplacespecification.h"

class TestFileReplaceSpecification : public QObject
{
    Q_OBJECT
private slots:
    void destination_data();
    void destination();
    void destFileNameWithPrefix_data();
    void destFileNameWithPrefix();
};

// The section value is not checked by any row; only the two names shape the results.
static FileReplaceSpecification makeSpec(const QString& fileName, const QString& unzippedFileName)
{
    FileReplaceSpecification entry;
    entry.section = QStringLiteral("1234");
    entry.fileName = fileName;
    entry.unzippedFileName = unzippedFileName;
    return entry;
}

void TestFileReplaceSpecification::destination_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("unzippedFileName");
    QTest::addColumn<bool>("hasUnzip");
    QTest::addColumn<QString>("pureDest");
    QTest::addColumn<QString>("oldDest");

    // The old name puts _old_ before the base name and keeps the destination's directory; with no
    // directory, as in the next row, there is no leading ./ or slash.
    QTest::newRow("plain file in subdirectory")
        << "plugins/voice.so" << QString() << false << "plugins/voice.so" << "plugins/_old_voice.so";
    QTest::newRow("plain file without directory")
        << "update" << QString() << false << "update" << "_old_update";
    QTest::newRow("unpacked file")
        << "bin/client.gz" << "bin/client" << true << "bin/client" << "bin/_old_client";
    // The old name's directory comes from the unpacked destination lib/, not from the key's
    // directory packed/.
    QTest::newRow("unpacked into another directory")
        << "packed/lib.so.gz" << "lib/lib.so" << true << "lib/lib.so" << "lib/_old_lib.so";
    QTest::newRow("unpacked to top level")
        << "bin/update.gz" << "update" << true << "update" << "_old_update";
    // An empty but non-null unpacked name counts as no unpacking: the key itself stays the
    // destination.
    QTest::newRow("five fields with empty destination is plain")
        << "doc/readme.txt" << "" << false << "doc/readme.txt" << "doc/_old_readme.txt";
    QTest::newRow("deep path")
        << "a/b/c/d.txt" << QString() << false << "a/b/c/d.txt" << "a/b/c/_old_d.txt";
}

void TestFileReplaceSpecification::destination()
{
    QFETCH(QString, fileName);
    QFETCH(QString, unzippedFileName);
    const FileReplaceSpecification entry = makeSpec(fileName, unzippedFileName);

    QTEST(entry.hasUnzip(), "hasUnzip");
    QTEST(entry.pureDestFilePath(), "pureDest");
    QTEST(entry.oldDestFileName(), "oldDest");
    // destFileName(prefix) covers both methods: an empty prefix gives the pure destination and
    // _old_ the old name.
    QCOMPARE(entry.destFileName(QString()), entry.pureDestFilePath());
    QCOMPARE(entry.destFileName(QStringLiteral("_old_")), entry.oldDestFileName());
}

void TestFileReplaceSpecification::destFileNameWithPrefix_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty prefix, subdirectory") << "plugins/voice.so" << "" << "plugins/voice.so";
    QTest::newRow("empty prefix, top level") << "update" << "" << "update";
    QTest::newRow("other prefix") << "plugins/voice.so" << "new_" << "plugins/new_voice.so";
    // A leading ./ is dropped, so the result matches the top-level case rather than keeping ./
    // before the prefixed name.
    QTest::newRow("explicit current directory") << "./update" << "x_" << "x_update";
}

void TestFileReplaceSpecification::destFileNameWithPrefix()
{
    QFETCH(QString, fileName);
    QFETCH(QString, prefix);
    QTEST(makeSpec(fileName, QString()).destFileName(prefix), "expected");
}

QTEST_GUILESS_MAIN(TestFileReplaceSpecification)
#include "tst_filereplacespecification.moc"
