/*
 * Checks InstalledRelease::read and write, which keep the type, version and channel of the last
 * successful install in the installed group of the INI file at UpdateIniData::filename(). That
 * same file also holds UpdateIniData's session record and other settings groups. Raw QSettings
 * reads fix the stored format: the version as number text and the channel as a lower-case name.
 * Other tests show that write leaves the other groups alone and that UpdateIniData::cleanup
 * removes the session record but not this one.
 */
#include <QtTest>

#include <QSettings>
#include <QTemporaryDir>

#include "app/installedrelease.h"
#include "app/updateinidata.h"

// The record of what the last successful run installed, in update.ini beside the session record
// and the user's settings.
class TestInstalledRelease : public QObject
{
    Q_OBJECT

private slots:
    // Removing the file before and after each test function, and so before each data row, means
    // every test starts from no file.
    void init() { QFile::remove(UpdateIniData::filename()); }
    void cleanup() { QFile::remove(UpdateIniData::filename()); }

    void noFileHasNoRecord();
    void writeThenRead_data();
    void writeThenRead();
    void unreadableRecords_data();
    void unreadableRecords();
    void writeKeepsOtherGroups();
    void sessionRecordGoesRecordStays();
};

void TestInstalledRelease::noFileHasNoRecord()
{
    // read must leave its output untouched when it fails, so these preset values have to survive.
    InstalledRelease release;
    release.type = QStringLiteral("untouched");
    release.version = -1;
    QVERIFY(!InstalledRelease::read(&release));
    QCOMPARE(release.type, QStringLiteral("untouched"));
    QCOMPARE(release.version, -1);
}

void TestInstalledRelease::writeThenRead_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("version");
    QTest::newRow("stable") << int(StableChannel) << "stable" << 42;
    QTest::newRow("beta") << int(BetaChannel) << "beta" << 43;
    QTest::newRow("alpha") << int(AlphaChannel) << "alpha" << 1234;
    // Negative versions round-trip like any other.
    QTest::newRow("negative version") << int(StableChannel) << "stable" << -3;
}

void TestInstalledRelease::writeThenRead()
{
    QFETCH(int, channel);
    QFETCH(QString, name);
    QFETCH(int, version);
    InstalledRelease written;
    written.type = QStringLiteral("client_linux_amd64");
    written.version = version;
    written.channel = UpdateChannel(channel);
    QVERIFY(written.write());

    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QCOMPARE(raw.value("installed/type").toString(), QStringLiteral("client_linux_amd64"));
    // The version is compared as text to pin how it is written, not only that it reads back.
    QCOMPARE(raw.value("installed/version").toString(), QString::number(version));
    QCOMPARE(raw.value("installed/channel").toString(), name);

    InstalledRelease read;
    QVERIFY(InstalledRelease::read(&read));
    QCOMPARE(read.type, written.type);
    QCOMPARE(read.version, version);
    QCOMPARE(int(read.channel), channel);
}

void TestInstalledRelease::unreadableRecords_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<bool>("readable");
    // Only a complete record reads. An unparseable or missing version, an empty type, a missing or
    // unknown channel, or a channel in different case each make read fail. Channel names are
    // matched case-sensitively.
    QTest::newRow("whole") << "t" << "7" << "beta" << true;
    QTest::newRow("version text") << "t" << "seven" << "beta" << false;
    QTest::newRow("version missing") << "t" << QString() << "beta" << false;
    QTest::newRow("type empty") << "" << "7" << "beta" << false;
    QTest::newRow("channel missing") << "t" << "7" << QString() << false;
    QTest::newRow("channel unknown") << "t" << "7" << "nightly" << false;
    QTest::newRow("channel in capitals") << "t" << "7" << "Beta" << false;
}

void TestInstalledRelease::unreadableRecords()
{
    QFETCH(QString, type);
    QFETCH(QString, version);
    QFETCH(QString, channel);
    QFETCH(bool, readable);
    {
        QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
        raw.setValue("installed/type", type);
        // A null column means the key is left out entirely, whereas the empty type is written as
        // an empty value.
        if (!version.isNull())
            raw.setValue("installed/version", version);
        if (!channel.isNull())
            raw.setValue("installed/channel", channel);
    }
    InstalledRelease release;
    QCOMPARE(InstalledRelease::read(&release), readable);
    if (readable) {
        QCOMPARE(release.version, 7);
        QCOMPARE(release.channel, BetaChannel);
    }
}

void TestInstalledRelease::writeKeepsOtherGroups()
{
    // Gives modify an existing directory path for its session record.
    QTemporaryDir session;
    {
        QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
        // Keys from groups that read and write do not own; they must still be there after write.
        raw.setValue("Channel/beta", true);
        raw.setValue("update/streams", 3);
    }
    // The session record carries version 5. Reading it back after InstalledRelease::write shows
    // that write left it in place.
    QVERIFY(UpdateIniData::modify(5, session.path(), "client_linux_amd64"));
    InstalledRelease release;
    release.type = QStringLiteral("client_linux_amd64");
    release.version = 4;
    QVERIFY(release.write());

    QSettings raw(UpdateIniData::filename(), QSettings::IniFormat);
    QCOMPARE(raw.value("Channel/beta").toBool(), true);
    QCOMPARE(raw.value("update/streams").toInt(), 3);
    int version = 0;
    // get accepts nullptr for outputs the caller does not want.
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr));
    QCOMPARE(version, 5);
}

void TestInstalledRelease::sessionRecordGoesRecordStays()
{
    QTemporaryDir session;
    InstalledRelease release;
    release.type = QStringLiteral("client_linux_amd64");
    release.version = 4;
    release.channel = AlphaChannel;
    QVERIFY(release.write());
    // The installed record is written first, then the session record. cleanup then removes only
    // the session record: get fails afterwards, yet read still finds version 4 on alpha.
    QVERIFY(UpdateIniData::modify(5, session.path(), "client_linux_amd64"));
    UpdateIniData::cleanup();

    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    InstalledRelease read;
    QVERIFY(InstalledRelease::read(&read));
    QCOMPARE(read.version, 4);
    QCOMPARE(read.channel, AlphaChannel);
}

QTEST_GUILESS_MAIN(TestInstalledRelease)
#include "tst_installedrelease.moc"
