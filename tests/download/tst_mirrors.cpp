#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "download/mirrors.h"
#include "support/garbagefiles.h"
#include "support/mirrorsini.h"

class TestMirrors : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void placesOfHttpAndFtpMirrors();
    void completedUrl_data();
    void completedUrl();
    void retriesBudget_data();
    void retriesBudget();
    void missingGroupGivesEmptyUrl();
    void missingFileGivesEmptyPool();
    void garbageFileGivesEmptyPool_data();
    void garbageFileGivesEmptyPool();
    void absurdArraySizeReadsOnlyWhatIsThere_data();
    void absurdArraySizeReadsOnlyWhatIsThere();
    void namelessEntryIsSkipped();
    void takenMirrorIsCopiedAfterIncrement();
    void releaseAndRetake();
    void lastMirrorRemovedReportsOnce();
    void errorBudgetExhausted();
    void alphaMirror();
    void alphaMirrorRemovedAtFifthError();
    void alphaKeyMissing_data();
    void alphaKeyMissing();
    void duplicateNamesFindFirst();
    void unknownNameChangesNothing_data();
    void unknownNameChangesNothing();
    void choiceIsWeightedByFreePlaces();
    void mirrorWithoutFreePlacesIsNeverChosen();
    void sameSeedSameChoices();

private:
    // Each test writes its mirrors ini into its own fresh dir.
    QString iniPath() const { return dir->filePath(QStringLiteral("mirrors.ini")); }
    // Takes a mirror and gives it back at once, count times, so every draw sees all places free;
    // it stops at the first failed take, so the list can be shorter than count.
    QStringList takeNames(Mirrors& mirrors, int count);

    // Recreated in init, so no test sees another test's files.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestMirrors::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // A fixed seed makes each test's random choices repeat from run to run.
    Mirrors::seedRandom(12345);
}

QStringList TestMirrors::takeNames(Mirrors& mirrors, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i) {
        FTPSiteAccessData mirror;
        if (mirrors.getRandomMirror(mirror) != 0)
            break;
        names.append(mirror.name);
        mirrors.releaseMirror(mirror.name);
    }
    return names;
}

// Two http-style mirrors (scheme case ignored) get three places each and the ftp mirror one, seven
// in all. After seven takes the eighth returns 2 and leaves the name empty, and the use counts 3,
// 3, 1 show every place was filled.
void TestMirrors::placesOfHttpAndFtpMirrors()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "one", "http://127.0.0.1:1/a", {} },
                                           { "two", "HTTPS://127.0.0.1:2/b/", {} },
                                           { "three", "ftp://127.0.0.1:3/c", {} } }));
    Mirrors mirrors;
    // The 7 passed here only ends up in the urls; the seven places come from 3 + 3 + 1.
    QVERIFY(mirrors.initDefault(iniPath(), 7));
    QCOMPARE(mirrors.getEntries().size(), 3);

    int places = -1;
    int inUse = -1;
    mirrors.calcUseStats(places, inUse);
    QCOMPARE(places, 7);
    QCOMPARE(inUse, 0);

    for (int i = 0; i < 7; ++i) {
        FTPSiteAccessData mirror;
        QCOMPARE(mirrors.getRandomMirror(mirror), 0);
    }
    mirrors.calcUseStats(places, inUse);
    QCOMPARE(inUse, 7);
    FTPSiteAccessData eighth;
    QCOMPARE(mirrors.getRandomMirror(eighth), 2);
    QVERIFY(eighth.name.isEmpty());

    QCOMPARE(mirrors.getEntries().at(0).useCount, 3);
    QCOMPARE(mirrors.getEntries().at(1).useCount, 3);
    QCOMPARE(mirrors.getEntries().at(2).useCount, 1);
}

void TestMirrors::completedUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("completed");
    QTest::addColumn<int>("maxUse");

    QTest::newRow("no trailing slash") << "http://m.example/base" << "http://m.example/base/4711" << 3;
    QTest::newRow("trailing slash") << "http://m.example/base/" << "http://m.example/base/4711" << 3;
    QTest::newRow("mixed-case http") << "hTtP://m.example/x" << "hTtP://m.example/x/4711" << 3;
    QTest::newRow("mixed-case https") << "HttpS://m.example/x/" << "HttpS://m.example/x/4711" << 3;
    QTest::newRow("ftp") << "ftp://m.example/x" << "ftp://m.example/x/4711" << 1;
    QTest::newRow("http without slashes") << "http:m.example" << "http:m.example/4711" << 1;
    QTest::newRow("empty") << "" << "/4711" << 1;
}

void TestMirrors::completedUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, completed);
    QFETCH(int, maxUse);

    QVERIFY(MirrorsIni::write(iniPath(), { { "m", url, {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 4711));
    QCOMPARE(mirrors.getEntries().size(), 1);
    const FTPSiteAccessData& entry = mirrors.getEntries().at(0);
    QCOMPARE(entry.name, QStringLiteral("m"));
    QCOMPARE(entry.url, completed);
    QCOMPARE(entry.maxUse, maxUse);
    // Every loaded mirror starts with timeout 15 and no errors or uses.
    QCOMPARE(entry.timeout, 15);
    QCOMPARE(entry.errorCount, 0);
    QCOMPARE(entry.useCount, 0);
}

// Only a positive whole number is taken as the budget; zero, negative, non-numeric or missing
// retries all fall back to 5.
void TestMirrors::retriesBudget_data()
{
    QTest::addColumn<QVariant>("retries");
    QTest::addColumn<int>("budget");

    QTest::newRow("zero") << QVariant(QStringLiteral("0")) << 5;
    QTest::newRow("negative") << QVariant(QStringLiteral("-3")) << 5;
    QTest::newRow("text") << QVariant(QStringLiteral("many")) << 5;
    QTest::newRow("missing") << QVariant() << 5;
    QTest::newRow("two") << QVariant(QStringLiteral("2")) << 2;
    QTest::newRow("nine") << QVariant(QStringLiteral("9")) << 9;
}

void TestMirrors::retriesBudget()
{
    QFETCH(QVariant, retries);
    QFETCH(int, budget);

    QVERIFY(MirrorsIni::write(iniPath(), { { "m", "http://127.0.0.1:1/", retries } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    QCOMPARE(mirrors.getEntries().at(0).retries, budget);

    // The budget is what the mirror survives: removed at error budget + 1.
    QSignalSpy messages(&mirrors, &Mirrors::message);
    // A mirror survives as many errors as its budget: with budget 2 it stays, silently, after two
    // errors, and the third removes it with one message.
    for (int i = 0; i < budget; ++i)
        mirrors.addMirrorError(QStringLiteral("m"));
    QCOMPARE(mirrors.getEntries().size(), 1);
    QCOMPARE(mirrors.getEntries().at(0).errorCount, budget);
    QCOMPARE(messages.count(), 0);
    mirrors.addMirrorError(QStringLiteral("m"));
    QCOMPARE(mirrors.getEntries().size(), 0);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Mirror m failed too many times, removing"));
}

// A name in the array whose group is missing still gives a mirror: the empty url completed to /3,
// one place and the default five retries.
void TestMirrors::missingGroupGivesEmptyUrl()
{
    MirrorIniEntry lost { "lost", "", {} };
    lost.writeGroup = false;
    QVERIFY(MirrorsIni::write(iniPath(), { { "first", "http://127.0.0.1:1/", {} }, lost }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 3));
    QCOMPARE(mirrors.getEntries().size(), 2);
    QCOMPARE(mirrors.getEntries().at(1).name, QStringLiteral("lost"));
    QCOMPARE(mirrors.getEntries().at(1).url, QStringLiteral("/3"));
    QCOMPARE(mirrors.getEntries().at(1).maxUse, 1);
    QCOMPARE(mirrors.getEntries().at(1).retries, 5);
}

// A missing file is no failure: initDefault returns true with an empty pool and no fatalError.
void TestMirrors::missingFileGivesEmptyPool()
{
    Mirrors mirrors;
    QSignalSpy fatal(&mirrors, &Mirrors::fatalError);
    QVERIFY(mirrors.initDefault(dir->filePath(QStringLiteral("absent.ini")), 3));
    QVERIFY(mirrors.getEntries().isEmpty());
    QCOMPARE(fatal.count(), 0);

    // A file without the array is no better.
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[other]\nurl=http://127.0.0.1:1/\n");
    file.close();
    Mirrors fromFile;
    QVERIFY(fromFile.initDefault(iniPath(), 3));
    QVERIFY(fromFile.getEntries().isEmpty());
}

void TestMirrors::garbageFileGivesEmptyPool_data()
{
    QTest::addColumn<QByteArray>("content");
    for (const GarbageFiles::Sample& sample : GarbageFiles::samples())
        QTest::newRow(sample.name) << sample.content;
}

// Whatever the garbage, loading succeeds with an empty pool and no fatalError, and the first take
// returns 1 with a single message.
void TestMirrors::garbageFileGivesEmptyPool()
{
    QFETCH(QByteArray, content);
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    Mirrors mirrors;
    QSignalSpy fatal(&mirrors, &Mirrors::fatalError);
    QSignalSpy message(&mirrors, &Mirrors::message);
    QVERIFY(mirrors.initDefault(iniPath(), 3));
    QVERIFY(mirrors.getEntries().isEmpty());
    QCOMPARE(fatal.count(), 0);
    FTPSiteAccessData mirror;
    QCOMPARE(mirrors.getRandomMirror(mirror), 1);
    QCOMPARE(message.count(), 1);
}

// Rows pair an ini with the names that must load. The size key caps the entries read (size=1 keeps
// only m1), a huge size still reads only the entries present, and gaps in the numbering are
// skipped.
void TestMirrors::absurdArraySizeReadsOnlyWhatIsThere_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("no entries") << QByteArray("[mirrors]\nsize=2000000000\n") << QStringList();
    QTest::newRow("two entries")
        << QByteArray("[mirrors]\nsize=2147483647\n1\\mirror=m1\n2\\mirror=m2\n"
                      "[m1]\nurl=http://127.0.0.1:1/\n[m2]\nurl=http://127.0.0.1:2/\n")
        << QStringList { "m1", "m2" };
    QTest::newRow("size below the entries")
        << QByteArray("[mirrors]\nsize=1\n1\\mirror=m1\n2\\mirror=m2\n") << QStringList { "m1" };
    QTest::newRow("gap in the numbering")
        << QByteArray("[mirrors]\nsize=900000000\n1\\mirror=m1\n3\\mirror=m3\n") << QStringList { "m1", "m3" };
}

void TestMirrors::absurdArraySizeReadsOnlyWhatIsThere()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    // A size that no file can back must not make the start walk through it entry by entry.
    QElapsedTimer clock;
    clock.start();
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 3));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QStringList found;
    for (const FTPSiteAccessData& entry : mirrors.getEntries())
        found << entry.name;
    QCOMPARE(found, names);
}

void TestMirrors::namelessEntryIsSkipped()
{
    // An entry with an empty name is dropped; the next one still loads.
    QVERIFY(MirrorsIni::write(iniPath(), { { "", "http://127.0.0.1:1/", {} }, { "named", "http://127.0.0.1:2/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 3));
    QCOMPARE(mirrors.getEntries().size(), 1);
    QCOMPARE(mirrors.getEntries().at(0).name, QStringLiteral("named"));
}

// The caller's copy is made after the take is counted: it shows useCount 1 and carries the error
// already charged, the retries from the ini and the completed url.
void TestMirrors::takenMirrorIsCopiedAfterIncrement()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "m", "http://127.0.0.1:1/base", QStringLiteral("7") } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 12));
    mirrors.addMirrorError(QStringLiteral("m"));

    FTPSiteAccessData mirror;
    QCOMPARE(mirrors.getRandomMirror(mirror), 0);
    QCOMPARE(mirror.name, QStringLiteral("m"));
    QCOMPARE(mirror.url, QStringLiteral("http://127.0.0.1:1/base/12"));
    QCOMPARE(mirror.retries, 7);
    QCOMPARE(mirror.timeout, 15);
    QCOMPARE(mirror.errorCount, 1);
    QCOMPARE(mirror.useCount, 1);
    QCOMPARE(mirror.maxUse, 3);
}

// The single http mirror has three places; after the fourth take fails with 2, releasing one drops
// useCount to 2 and opens exactly one place.
void TestMirrors::releaseAndRetake()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "only", "http://127.0.0.1:1/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));

    for (int i = 0; i < 3; ++i) {
        FTPSiteAccessData mirror;
        QCOMPARE(mirrors.getRandomMirror(mirror), 0);
        QCOMPARE(mirror.name, QStringLiteral("only"));
    }
    FTPSiteAccessData fourth;
    QCOMPARE(mirrors.getRandomMirror(fourth), 2);

    mirrors.releaseMirror(QStringLiteral("only"));
    QCOMPARE(mirrors.getEntries().at(0).useCount, 2);
    FTPSiteAccessData again;
    QCOMPARE(mirrors.getRandomMirror(again), 0);
    QCOMPARE(again.name, QStringLiteral("only"));
    QCOMPARE(mirrors.getRandomMirror(again), 2);
}

// removeMirror is silent and ignores places in use; the empty pool is announced only by the first
// take that returns 1, and later takes return 1 without a message.
void TestMirrors::lastMirrorRemovedReportsOnce()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "a", "http://127.0.0.1:1/", {} }, { "b", "http://127.0.0.1:2/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    QSignalSpy messages(&mirrors, &Mirrors::message);

    mirrors.removeMirror(QStringLiteral("a"));
    FTPSiteAccessData mirror;
    QCOMPARE(mirrors.getRandomMirror(mirror), 0);
    QCOMPARE(mirror.name, QStringLiteral("b"));
    // Removal ignores the counters: the mirror in use goes all the same, silently.
    mirrors.removeMirror(QStringLiteral("b"));
    QCOMPARE(messages.count(), 0);

    QCOMPARE(mirrors.getRandomMirror(mirror), 1);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("There are no (more) known working mirrors available"));
    QCOMPARE(mirrors.getRandomMirror(mirror), 1);
    QCOMPARE(mirrors.getRandomMirror(mirror), 1);
    QCOMPARE(messages.count(), 1);
}

// Budget 1 for both: b's second error removes it while a, with one error, stays, and
// getMirrorIndex then gives -1 for b.
void TestMirrors::errorBudgetExhausted()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "a", "http://127.0.0.1:1/", QStringLiteral("1") },
                                           { "b", "http://127.0.0.1:2/", QStringLiteral("1") } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    mirrors.addMirrorError(QStringLiteral("b"));
    mirrors.addMirrorError(QStringLiteral("a"));
    mirrors.addMirrorError(QStringLiteral("b"));
    QCOMPARE(mirrors.getEntries().size(), 1);
    QCOMPARE(mirrors.getEntries().at(0).name, QStringLiteral("a"));
    QCOMPARE(mirrors.getMirrorIndex(QStringLiteral("b")), -1);
}

// The alpha url comes from Channel/alpha of the update ini; the pool holds that one mirror named
// Alpha Channel, with the number appended, four retries and timeout 15.
void TestMirrors::alphaMirror()
{
    const QString updateIni = dir->filePath(QStringLiteral("update.ini"));
    {
        QSettings settings(updateIni, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Channel/alpha"), QStringLiteral("HTTP://127.0.0.1:9/alpha/"));
    }
    Mirrors mirrors;
    QSignalSpy fatal(&mirrors, &Mirrors::fatalError);
    QVERIFY(mirrors.initAlpha(updateIni, 815));
    QCOMPARE(fatal.count(), 0);
    QCOMPARE(mirrors.getEntries().size(), 1);
    const FTPSiteAccessData& alpha = mirrors.getEntries().at(0);
    QCOMPARE(alpha.name, QStringLiteral("Alpha Channel"));
    QCOMPARE(alpha.url, QStringLiteral("HTTP://127.0.0.1:9/alpha/815"));
    QCOMPARE(alpha.retries, 4);
    QCOMPARE(alpha.timeout, 15);
    // A single place whatever the scheme: the alpha channel downloads one file at a time.
    QCOMPARE(alpha.maxUse, 1);
    FTPSiteAccessData mirror;
    QCOMPARE(mirrors.getRandomMirror(mirror), 0);
    // The second take finds the only place in use.
    QCOMPARE(mirrors.getRandomMirror(mirror), 2);
}

// With four retries the alpha mirror survives four errors, and the fifth removes it with the usual
// message.
void TestMirrors::alphaMirrorRemovedAtFifthError()
{
    const QString updateIni = dir->filePath(QStringLiteral("update.ini"));
    {
        QSettings settings(updateIni, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Channel/alpha"), QStringLiteral("http://127.0.0.1:9/alpha"));
    }
    Mirrors mirrors;
    QVERIFY(mirrors.initAlpha(updateIni, 1));
    QSignalSpy messages(&mirrors, &Mirrors::message);
    for (int i = 0; i < 4; ++i)
        mirrors.addMirrorError(QStringLiteral("Alpha Channel"));
    QCOMPARE(mirrors.getEntries().size(), 1);
    QCOMPARE(messages.count(), 0);
    mirrors.addMirrorError(QStringLiteral("Alpha Channel"));
    QVERIFY(mirrors.getEntries().isEmpty());
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Mirror Alpha Channel failed too many times, removing"));
}

void TestMirrors::alphaKeyMissing_data()
{
    // Absent and empty alpha keys are treated alike.
    QTest::addColumn<bool>("writeKey");
    QTest::newRow("key absent") << false;
    QTest::newRow("key empty") << true;
}

void TestMirrors::alphaKeyMissing()
{
    QFETCH(bool, writeKey);
    const QString updateIni = dir->filePath(QStringLiteral("update.ini"));
    {
        QSettings settings(updateIni, QSettings::IniFormat);
        // The Channel group exists through another key, so only the alpha key is missing.
        settings.setValue(QStringLiteral("Channel/beta"), true);
        if (writeKey)
            settings.setValue(QStringLiteral("Channel/alpha"), QString());
    }
    Mirrors mirrors;
    QSignalSpy fatal(&mirrors, &Mirrors::fatalError);
    // Unlike a missing mirrors ini, a missing alpha url fails: initAlpha returns false, emits
    // fatalError once and leaves the pool empty.
    QVERIFY(!mirrors.initAlpha(updateIni, 1));
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.at(0).at(0).toString(),
             QStringLiteral("alpha parameter in channel section in update ini file not found"));
    QVERIFY(mirrors.getEntries().isEmpty());
}

// Duplicate names both load, but lookups by name are case-sensitive and stop at the first match:
// the error and the removal hit index 0 only, after which the second twice sits at index 1 with no
// errors.
void TestMirrors::duplicateNamesFindFirst()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "twice", "http://127.0.0.1:1/", QStringLiteral("1") },
                                           { "other", "ftp://127.0.0.1:2/", {} },
                                           { "twice", "http://127.0.0.1:1/", QStringLiteral("1") } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    QCOMPARE(mirrors.getEntries().size(), 3);
    QCOMPARE(mirrors.getMirrorIndex(QStringLiteral("twice")), 0);
    QCOMPARE(mirrors.getMirrorIndex(QStringLiteral("other")), 1);
    QCOMPARE(mirrors.getMirrorIndex(QStringLiteral("TWICE")), -1);

    mirrors.addMirrorError(QStringLiteral("twice"));
    QCOMPARE(mirrors.getEntries().at(0).errorCount, 1);
    QCOMPARE(mirrors.getEntries().at(2).errorCount, 0);

    mirrors.removeMirror(QStringLiteral("twice"));
    QCOMPARE(mirrors.getEntries().size(), 2);
    QCOMPARE(mirrors.getMirrorIndex(QStringLiteral("twice")), 1);
    QCOMPARE(mirrors.getEntries().at(1).errorCount, 0);
}

// Names that match no entry: empty, one already removed, and one that differs only in case.
void TestMirrors::unknownNameChangesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty name") << QString();
    QTest::newRow("removed name") << QStringLiteral("gone");
    QTest::newRow("other case") << QStringLiteral("KEPT");
}

void TestMirrors::unknownNameChangesNothing()
{
    QFETCH(QString, name);
    QVERIFY(MirrorsIni::write(iniPath(), { { "kept", "http://127.0.0.1:1/", QStringLiteral("1") },
                                           { "gone", "http://127.0.0.1:2/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    mirrors.removeMirror(QStringLiteral("gone"));
    FTPSiteAccessData mirror;
    QCOMPARE(mirrors.getRandomMirror(mirror), 0);
    QSignalSpy messages(&mirrors, &Mirrors::message);

    // Three rounds would remove kept (budget 1) if any call matched it; instead useCount stays at
    // the 1 from the take, errors stay 0 and no message comes.
    for (int i = 0; i < 3; ++i) {
        mirrors.releaseMirror(name);
        mirrors.addMirrorError(name);
        mirrors.removeMirror(name);
    }
    QCOMPARE(mirrors.getEntries().size(), 1);
    QCOMPARE(mirrors.getEntries().at(0).useCount, 1);
    QCOMPARE(mirrors.getEntries().at(0).errorCount, 0);
    QCOMPARE(messages.count(), 0);
}

// takeNames releases each take, so every draw weighs three free http places against one ftp place.
void TestMirrors::choiceIsWeightedByFreePlaces()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "http", "http://127.0.0.1:1/", {} },
                                           { "ftp", "ftp://127.0.0.1:2/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    const QStringList names = takeNames(mirrors, 4000);
    QCOMPARE(names.size(), 4000);
    const int ftp = int(names.count(QStringLiteral("ftp")));
    // Expected 1000 of 4000 (one place in four); the bounds are far outside chance.
    QVERIFY2(ftp > 850 && ftp < 1150, qPrintable(QString::number(ftp)));
}

void TestMirrors::mirrorWithoutFreePlacesIsNeverChosen()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "http", "http://127.0.0.1:1/", {} },
                                           { "ftp", "ftp://127.0.0.1:2/", {} } }));
    Mirrors mirrors;
    QVERIFY(mirrors.initDefault(iniPath(), 1));
    // Draws until the ftp mirror is held; http places taken on the way stay held too, since
    // nothing is released.
    FTPSiteAccessData held;
    do {
        QCOMPARE(mirrors.getRandomMirror(held), 0);
    } while (held.name != QLatin1String("ftp"));

    // With the FTP mirror busy, only the HTTP mirror's free places remain.
    int places = 0;
    int inUse = 0;
    mirrors.calcUseStats(places, inUse);
    // Counting from inUse to places covers exactly the free places left, all of them http; the
    // take after them returns 2.
    for (int i = inUse; i < places; ++i) {
        FTPSiteAccessData mirror;
        QCOMPARE(mirrors.getRandomMirror(mirror), 0);
        QCOMPARE(mirror.name, QStringLiteral("http"));
    }
    FTPSiteAccessData none;
    QCOMPARE(mirrors.getRandomMirror(none), 2);
}

// The seed alone decides the sequence: two fresh pools seeded alike after loading draw the same 50
// names, which cover all three mirrors, and the next seed gives a different sequence.
void TestMirrors::sameSeedSameChoices()
{
    QVERIFY(MirrorsIni::write(iniPath(), { { "a", "http://127.0.0.1:1/", {} },
                                           { "b", "http://127.0.0.1:2/", {} },
                                           { "c", "http://127.0.0.1:3/", {} } }));
    Mirrors first;
    QVERIFY(first.initDefault(iniPath(), 1));
    Mirrors::seedRandom(1700000000u);
    const QStringList run1 = takeNames(first, 50);

    Mirrors second;
    QVERIFY(second.initDefault(iniPath(), 1));
    Mirrors::seedRandom(1700000000u);
    const QStringList run2 = takeNames(second, 50);
    QCOMPARE(run2, run1);
    QCOMPARE(QSet<QString>(run1.begin(), run1.end()).size(), 3);

    Mirrors::seedRandom(1700000001u);
    QVERIFY(takeNames(second, 50) != run1);
}

QTEST_GUILESS_MAIN(TestMirrors)
#include "tst_mirrors.moc"
