/*
 * Tests UpdateIniData, which keeps an update record as the version, dir and type keys of a
 * "current" group in update.ini beside the application binary. init and cleanup delete that file
 * around every test, so each test starts without it. Records are written through modify or
 * directly with QSettings, then read through get. get returns whether a valid record exists and
 * leaves its out-parameters untouched when it fails. The cases fix which records get accepts, that
 * garbage files yield none, and that modify and cleanup spare other groups.
 */
#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

#include "app/updateinidata.h"
#include "support/garbagefiles.h"

class TestUpdateIniData : public QObject
{
    Q_OBJECT

private slots:
    // The file sits in the application directory shared by all tests, so it is removed both before
    // and after each one.
    void init() { QFile::remove(UpdateIniData::filename()); }
    void cleanup() { QFile::remove(UpdateIniData::filename()); }

    void filenameIsInAppDir();
    void noFileGivesFalse();
    void modifyCreatesRecord();
    void invalidRecords_data();
    void invalidRecords();
    void nullPointersStillReport();
    void garbageFileHasNoRecord_data();
    void garbageFileHasNoRecord();
    void cleanupKeepsOtherGroups();
    void modifyKeepsOtherGroups();
};

void TestUpdateIniData::filenameIsInAppDir()
{
    QCOMPARE(UpdateIniData::filename(), QCoreApplication::applicationDirPath() + "/update.ini");
}

void TestUpdateIniData::noFileGivesFalse()
{
    // Sentinel values show that a failed get writes nothing; the null type pointer is accepted.
    int version = -1;
    QString dir = "untouched";
    QVERIFY(!UpdateIniData::get(&version, nullptr, &dir));
    QCOMPARE(version, -1);
    QCOMPARE(dir, QStringLiteral("untouched"));
}

void TestUpdateIniData::modifyCreatesRecord()
{
    QTemporaryDir tmp;
    // modify takes version, dir and type in that order. tmp must outlive the get call, because a
    // record whose dir is gone is rejected.
    UpdateIniData::modify(42, tmp.path(), "client_linux_amd64");
    QVERIFY(QFile::exists(UpdateIniData::filename()));

    int version = 0;
    QString type;
    QString dir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir));
    QCOMPARE(version, 42);
    QCOMPARE(type, QStringLiteral("client_linux_amd64"));
    QCOMPARE(dir, tmp.path());

    // Reading the file directly fixes the on-disk layout: group current, with keys version, dir
    // and type.
    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QCOMPARE(raw.value("current/version").toString(), QStringLiteral("42"));
    QCOMPARE(raw.value("current/dir").toString(), tmp.path());
    QCOMPARE(raw.value("current/type").toString(), QStringLiteral("client_linux_amd64"));
}

void TestUpdateIniData::invalidRecords_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("dirExists");
    QTest::addColumn<bool>("emptyDir");
    QTest::addColumn<bool>("valid");

    // A record is valid only when version parses as an integer (negatives included), type is
    // non-empty and dir names an existing directory. A null version leaves the key out of the
    // file.
    QTest::newRow("valid") << "7" << "t" << true << false << true;
    QTest::newRow("negative version") << "-7" << "t" << true << false << true;
    QTest::newRow("version text") << "seven" << "t" << true << false << false;
    QTest::newRow("version missing") << QString() << "t" << true << false << false;
    QTest::newRow("type empty") << "7" << "" << true << false << false;
    QTest::newRow("dir empty") << "7" << "t" << true << true << false;
    QTest::newRow("dir deleted") << "7" << "t" << false << false << false;
}

void TestUpdateIniData::invalidRecords()
{
    QFETCH(QString, version);
    QFETCH(QString, type);
    QFETCH(bool, dirExists);
    QFETCH(bool, emptyDir);
    QFETCH(bool, valid);

    QTemporaryDir tmp;
    // The dir is empty, tmp itself, or a path under tmp that was never created.
    const QString dir = emptyDir ? QString() : (dirExists ? tmp.path() : tmp.path() + "/gone");
    {
        QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
        if (!version.isNull())
            raw.setValue("current/version", version);
        raw.setValue("current/dir", dir);
        raw.setValue("current/type", type);
    }
    int got = 0;
    // Only the verdict and version matter here; for the "-7" row got must come back as -7.
    QCOMPARE(UpdateIniData::get(&got, nullptr, nullptr), valid);
    if (valid)
        QCOMPARE(got, version.toInt());
    // An invalid record is neither reported nor removed.
    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QVERIFY(raw.childGroups().contains("current"));
}

void TestUpdateIniData::nullPointersStillReport()
{
    QTemporaryDir tmp;
    // get reports validity even when every output pointer is null, both with and without a record.
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    UpdateIniData::modify(1, tmp.path(), "t");
    QVERIFY(UpdateIniData::get(nullptr, nullptr, nullptr));
}

void TestUpdateIniData::garbageFileHasNoRecord_data()
{
    QTest::addColumn<QByteArray>("content");
    for (const GarbageFiles::Sample& sample : GarbageFiles::samples())
        QTest::newRow(sample.name) << sample.content;
}

void TestUpdateIniData::garbageFileHasNoRecord()
{
    QFETCH(QByteArray, content);
    QFile file(UpdateIniData::filename());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes are written raw rather than through QSettings, so arbitrary content sits where get
    // will look.
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    int version = -1;
    QString dir = "untouched";
    QVERIFY(!UpdateIniData::get(&version, nullptr, &dir));
    QCOMPARE(version, -1);
    QCOMPARE(dir, QStringLiteral("untouched"));

    // A record written over the garbage is read back whole.
    QTemporaryDir tmp;
    // modify has to replace the unparseable content well enough that get reads the new record
    // back.
    UpdateIniData::modify(7, tmp.path(), "client_linux_amd64");
    QVERIFY(UpdateIniData::get(&version, nullptr, &dir));
    QCOMPARE(version, 7);
    QCOMPARE(dir, tmp.path());
}

void TestUpdateIniData::cleanupKeepsOtherGroups()
{
    QTemporaryDir tmp;
    {
        // These keys are not UpdateIniData's; cleanup must drop only the current group.
        QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
        raw.setValue("Channel/beta", "true");
        raw.setValue("update/streams", 3);
        raw.setValue("update/proxy", "http://p:1");
    }
    UpdateIniData::modify(5, tmp.path(), "t");
    UpdateIniData::cleanup();
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QVERIFY(!raw.childGroups().contains("current"));
    QCOMPARE(raw.value("Channel/beta").toString(), QStringLiteral("true"));
    QCOMPARE(raw.value("update/streams").toInt(), 3);
    QCOMPARE(raw.value("update/proxy").toString(), QStringLiteral("http://p:1"));
}

void TestUpdateIniData::modifyKeepsOtherGroups()
{
    QTemporaryDir a;
    QTemporaryDir b;
    {
        QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
        raw.setValue("Channel/alpha", "http://alpha/");
    }
    // The second modify overwrites all three values of the first record.
    UpdateIniData::modify(5, a.path(), "t");
    UpdateIniData::modify(6, b.path(), "u");
    int version = 0;
    QString type;
    QString dir;
    QVERIFY(UpdateIniData::get(&version, &type, &dir));
    QCOMPARE(version, 6);
    QCOMPARE(type, QStringLiteral("u"));
    QCOMPARE(dir, b.path());
    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QCOMPARE(raw.value("Channel/alpha").toString(), QStringLiteral("http://alpha/"));
}

QTEST_GUILESS_MAIN(TestUpdateIniData)
#include "tst_updateinidata.moc"
