/*
 * Exercises Configuration through its public members: parsing command-line arguments, with the
 * version query sent over UDP to a local responder; reading channel, download streams and proxy
 * from update.ini; creating the private session directory under TMPDIR; and the fixed list of
 * special file names. init() and cleanup() remove update.ini and restore TMPDIR around every case,
 * so no case sees another's settings. Each case builds a fresh Configuration after writing its
 * file, points versionQueryPort at the responder and counts fatalError emissions with a
 * QSignalSpy, since a failure must be reported exactly once.
 */
#include <QtTest>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

#include "app/configuration.h"
#include "support/garbagefiles.h"
#include "support/otheruser.h"
#include "support/testfiles.h"
#include "support/udpresponder.h"

// Configuration reads update.ini from the application directory, which for this test binary is a
// directory of its own; each case writes the file it needs and removes it again.
class TestConfiguration : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commandLine_data();
    void commandLine();
    void failedQueryFailsStart_data();
    void failedQueryFailsStart();
    void namedVersionNeedsNoUpdateHost_data();
    void namedVersionNeedsNoUpdateHost();
    void emptyChannelFieldFailsSilently();
    void onlyTheCommandLineNamesTheVersion_data();
    void onlyTheCommandLineNamesTheVersion();

    void channel_data();
    void channel();
    void streamsAndProxy_data();
    void streamsAndProxy();
    void garbageUpdateIniGivesDefaults_data();
    void garbageUpdateIniGivesDefaults();

    void tempDirSkipsTakenNames();
    void tempDirDoesNotAdoptPlantedDirectory();
    void tempDirMissingSystemTempFails();
    void tempDirAllNumberedNamesTakenGivesUnguessableName();
    void tempDirNamesTakenByAnotherUserAreSkipped();
    void tempDirThatCannotBeMadeFails();
    void initalizeStartKeepsGivenDir();

    void specialFileNames_data();
    void specialFileNames();
    void renamePrefixIsShared();
    void appRootCanBeReplaced();

private:
    // Built from getAppRootPath() on every call, so it follows a root changed through
    // setAppRootPath().
    QString iniPath() const { return Configuration::getAppRootPath() + QStringLiteral("/update.ini"); }
    void writeIni(const QMap<QString, QVariant>& values);
    // TMPDIR as found before the case; the temporary-directory cases point TMPDIR at their own
    // directories, and cleanup() writes this value back.
    QByteArray savedTmpDir;
};

void TestConfiguration::init()
{
    // Every case starts without update.ini, which is what the rows with no settings rely on for
    // defaults.
    QFile::remove(iniPath());
    savedTmpDir = qgetenv("TMPDIR");
}

void TestConfiguration::cleanup()
{
    QFile::remove(iniPath());
    qputenv("TMPDIR", savedTmpDir);
}

void TestConfiguration::writeIni(const QMap<QString, QVariant>& values)
{
    // Keys of the form 'Group/key' become [Group] sections of an INI file, the layout the cases'
    // keys such as update/host use.
    QSettings settings(iniPath(), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
    // Flushed before returning, so the file is complete when the case's Configuration reads it.
    settings.sync();
}

void TestConfiguration::commandLine_data()
{
    // ok is the parse result; a null type skips the type check; queried tells whether any request
    // reached the responder.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("startMode");
    QTest::addColumn<bool>("queried");

    const QMap<QString, QVariant> none;
    const QString def = QStringLiteral("client_linux_amd64");

    // Without a named version the reply '12,13,14' decides: 12 on the stable channel, 13 on beta
    // and 14 for alpha with revision 0, as the last rows show; startMode is 1, or 2 with --nouser
    // alone.
    QTest::newRow("no arguments") << QStringList() << none << true << QString() << def << 12 << 1 << true;
    QTest::newRow("--nouser") << QStringList { "--nouser" } << none << true << QString() << def << 12 << 2 << true;
    // Type and version on the command line are taken as given and no query is sent.
    QTest::newRow("type version") << QStringList { "client_x", "17" } << none << true << QString()
                                  << "client_x" << 17 << 1 << false;
    QTest::newRow("--nouser type version") << QStringList { "--nouser", "client_x", "17" } << none << true
                                           << QString() << "client_x" << 17 << 2 << false;
    // A named version outranks the alpha revision in update.ini: 17 is kept, not 77.
    QTest::newRow("--nouser type version, alpha preset")
        << QStringList { "--nouser", "client_x", "17" }
        << QMap<QString, QVariant> { { "Channel/alpha", "http://alpha.example/" }, { "Channel/alphaRevno", 77 } } << true
        << QString() << "client_x" << 17 << 2 << false;
    // The type is already taken when the version fails to parse; the version stays 0.
    QTest::newRow("--nouser type, bad version") << QStringList { "--nouser", "client_x", "x7" } << none << false
                                                << "Invalid version nr (x7)" << "client_x" << 0 << 2 << false;
    // With the program name prepended these four make five arguments, which are handled like none:
    // default type, version 12 and a query.
    QTest::newRow("five or more") << QStringList { "a", "b", "c", "d" } << none << true << QString() << def << 12
                                  << 1 << true;
    // One argument other than --nouser, or three whose first is not --nouser, fails with version
    // and startMode left at 0.
    QTest::newRow("one bad argument") << QStringList { "foo" } << none << false << "--nouser option is missing"
                                      << QString() << 0 << 0 << false;
    QTest::newRow("three, first not --nouser") << QStringList { "x", "t", "5" } << none << false
                                               << "--nouser option is missing" << QString() << 0 << 0 << false;
    // With two arguments the first is the type even when it reads --nouser, so 'abc' fails as the
    // version and startMode stays 1.
    QTest::newRow("--nouser and a word") << QStringList { "--nouser", "abc" } << none << false
                                         << "Invalid version nr (abc)" << "--nouser" << 0 << 1 << false;
    // Only a whole number parses: '12a' fails, while '-3' in the next row is accepted as it is.
    QTest::newRow("12a") << QStringList { "client_x", "12a" } << none << false << "Invalid version nr (12a)"
                         << "client_x" << 0 << 1 << false;
    QTest::newRow("-3") << QStringList { "client_x", "-3" } << none << true << QString() << "client_x" << -3 << 1
                        << false;
    // An alpha revision above zero is used as the version directly, so no query is sent.
    QTest::newRow("alpha revision preset")
        << QStringList() << QMap<QString, QVariant> { { "Channel/alpha", "http://alpha.example/" }, { "Channel/alphaRevno", 77 } }
        << true << QString() << def << 77 << 1 << false;
    // Revision 0 counts as none: the query runs and the alpha channel takes the third value, 14.
    QTest::newRow("alpha with revision 0")
        << QStringList() << QMap<QString, QVariant> { { "Channel/alpha", "http://alpha.example/" }, { "Channel/alphaRevno", 0 } }
        << true << QString() << def << 14 << 1 << true;
    QTest::newRow("beta channel") << QStringList() << QMap<QString, QVariant> { { "Channel/beta", "true" } } << true
                                  << QString() << def << 13 << 1 << true;
}

void TestConfiguration::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(QVariantMap, ini);
    QFETCH(bool, ok);
    QFETCH(QString, errorText);
    QFETCH(QString, type);
    QFETCH(int, version);
    QFETCH(int, startMode);
    QFETCH(bool, queried);

    // Built with the reply '12,13,14'; update/host below sends the query to it on the loopback
    // address.
    UdpResponder server("12,13,14");
    QVERIFY(server.isListening());
    ini.insert(QStringLiteral("update/host"), QStringLiteral("127.0.0.1"));
    writeIni(ini);

    Configuration config;
    config.versionQueryPort = server.port();
    // Two seconds leave room for a real answer; the cases with a silent responder use 100 ms
    // because they can only time out.
    config.versionQueryTimeoutMs = 2000;
    QSignalSpy fatal(&config, &Configuration::fatalError);

    // The parser expects the program name first, as in argv; the rows leave it out.
    args.prepend(QStringLiteral("update"));
    QCOMPARE(config.parseCommandLineOptions(args), ok);
    if (ok) {
        QCOMPARE(fatal.count(), 0);
    } else {
        // A failure is reported by exactly one fatalError, whose first argument is the row's text.
        QCOMPARE(fatal.count(), 1);
        QCOMPARE(fatal.at(0).at(0).toString(), errorText);
    }
    if (!type.isNull())
        QCOMPARE(config.clientType, type);
    QCOMPARE(config.clientVersion, version);
    QCOMPARE(config.startMode, startMode);
    QCOMPARE(!server.requests().isEmpty(), queried);
    if (queried)
        QCOMPARE(server.requests().first(), QByteArray("2\0", 2));
}

void TestConfiguration::failedQueryFailsStart_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no arguments") << QStringList();
    QTest::newRow("--nouser") << QStringList { "--nouser" };
}

void TestConfiguration::failedQueryFailsStart()
{
    QFETCH(QStringList, args);
    UdpResponder silent(QByteArray(), true);
    writeIni({ { "update/host", "127.0.0.1" } });
    Configuration config;
    config.versionQueryPort = silent.port();
    // Short timeout: nothing answers, so the query can only run out.
    config.versionQueryTimeoutMs = 100;
    QSignalSpy fatal(&config, &Configuration::fatalError);

    // Without a version on the command line, only the update host can name one.
    QVERIFY(!config.parseCommandLineOptions(QStringList { "update" } + args));
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Failed to query latest client\nversion from update server."));
    // The query was sent, so the failure comes from the missing answer and not from a skipped
    // query.
    QVERIFY(!silent.requests().isEmpty());
}

void TestConfiguration::namedVersionNeedsNoUpdateHost_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<int>("startMode");
    QTest::addColumn<int>("channel");
    const QVariantMap alpha { { "Channel/alpha", "http://alpha.example/" }, { "Channel/alphaRevno", 77 } };
    // Every row names client_x 17, so nothing needs the update host; the channel still follows
    // update.ini, beta or alpha.
    QTest::newRow("type version") << QStringList { "client_x", "17" } << QVariantMap() << 1 << int(StableChannel);
    QTest::newRow("--nouser type version") << QStringList { "--nouser", "client_x", "17" } << QVariantMap() << 2
                                           << int(StableChannel);
    QTest::newRow("--nouser type version, beta") << QStringList { "--nouser", "client_x", "17" }
                                                 << QVariantMap { { "Channel/beta", "true" } } << 2 << int(BetaChannel);
    QTest::newRow("--nouser type version, alpha preset") << QStringList { "--nouser", "client_x", "17" } << alpha << 2
                                                         << int(AlphaChannel);
}

void TestConfiguration::namedVersionNeedsNoUpdateHost()
{
    QFETCH(QStringList, args);
    QFETCH(QVariantMap, ini);
    QFETCH(int, startMode);
    QFETCH(int, channel);
    // The update host does not answer: nothing of what it would say is needed.
    UdpResponder silent(QByteArray(), true);
    ini.insert(QStringLiteral("update/host"), QStringLiteral("127.0.0.1"));
    writeIni(ini);
    Configuration config;
    config.versionQueryPort = silent.port();
    config.versionQueryTimeoutMs = 100;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QSignalSpy messages(&config, &Configuration::message);

    QVERIFY(config.parseCommandLineOptions(QStringList { "update" } + args));
    QCOMPARE(fatal.count(), 0);
    QCOMPARE(config.clientType, QStringLiteral("client_x"));
    QCOMPARE(config.clientVersion, 17);
    QCOMPARE(config.startMode, startMode);
    QCOMPARE(int(config.updateChannel), channel);
    QVERIFY(silent.requests().isEmpty());
    // Exactly one message, which tells that the command line named the version.
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(),
             QStringLiteral("Installing version 17 of client_x as the command line names; the update server is not asked"));
}

// A version typed on the command line may go back to an older release; one that the update host
// or update.ini gives may not (the downgrade check).
void TestConfiguration::onlyTheCommandLineNamesTheVersion_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<bool>("named");
    const QVariantMap none;
    const QVariantMap alpha { { "Channel/alpha", "http://alpha.example/" }, { "Channel/alphaRevno", 77 } };
    QTest::newRow("no arguments") << QStringList() << none << false;
    QTest::newRow("--nouser") << QStringList { "--nouser" } << none << false;
    QTest::newRow("five or more") << QStringList { "a", "b", "c", "d" } << none << false;
    QTest::newRow("alpha revision preset") << QStringList() << alpha << false;
    QTest::newRow("type version") << QStringList { "client_x", "17" } << none << true;
    QTest::newRow("--nouser type version") << QStringList { "--nouser", "client_x", "17" } << none << true;
    QTest::newRow("--nouser type version, alpha preset") << QStringList { "--nouser", "client_x", "17" } << alpha
                                                         << true;
    // A rejected version leaves versionNamed false even though arguments were given.
    QTest::newRow("bad version") << QStringList { "client_x", "12a" } << none << false;
}

void TestConfiguration::onlyTheCommandLineNamesTheVersion()
{
    QFETCH(QStringList, args);
    QFETCH(QVariantMap, ini);
    QFETCH(bool, named);
    UdpResponder server("12,13,14");
    QVERIFY(server.isListening());
    ini.insert(QStringLiteral("update/host"), QStringLiteral("127.0.0.1"));
    writeIni(ini);

    Configuration config;
    config.versionQueryPort = server.port();
    config.versionQueryTimeoutMs = 2000;
    // versionNamed starts false, so a true afterwards can come only from the parse.
    QVERIFY(!config.versionNamed);
    args.prepend(QStringLiteral("update"));
    // The result is not checked because the bad-version row fails the parse and is still compared.
    config.parseCommandLineOptions(args);
    QCOMPARE(config.versionNamed, named);
}

void TestConfiguration::emptyChannelFieldFailsSilently()
{
    UdpResponder server("12");
    writeIni({ { "update/host", "127.0.0.1" }, { "Channel/beta", "1" } });
    Configuration config;
    config.versionQueryPort = server.port();
    QSignalSpy fatal(&config, &Configuration::fatalError);
    // Beta is set but the reply '12' carries one value only: the parse fails without a fatalError.
    QVERIFY(!config.parseCommandLineOptions({ "update" }));
    QCOMPARE(fatal.count(), 0);
}

void TestConfiguration::channel_data()
{
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("version");

    // version is clientVersion after getUpdateChannel() starting from 99: every row expects it
    // replaced, by 5 where alphaRevno is 5 and by 0 elsewhere.
    QTest::newRow("no update.ini") << QMap<QString, QVariant>() << int(StableChannel) << 0;
    QTest::newRow("beta true") << QMap<QString, QVariant> { { "Channel/beta", "true" } } << int(BetaChannel) << 0;
    QTest::newRow("beta TRUE") << QMap<QString, QVariant> { { "Channel/beta", "TRUE" } } << int(BetaChannel) << 0;
    QTest::newRow("beta 0") << QMap<QString, QVariant> { { "Channel/beta", "0" } } << int(StableChannel) << 0;
    // Beta counts as on for 'true' in any letter case and for 'yes', and as off for '0', 'False'
    // and an empty value.
    QTest::newRow("beta False") << QMap<QString, QVariant> { { "Channel/beta", "False" } } << int(StableChannel) << 0;
    QTest::newRow("beta empty") << QMap<QString, QVariant> { { "Channel/beta", "" } } << int(StableChannel) << 0;
    QTest::newRow("beta yes") << QMap<QString, QVariant> { { "Channel/beta", "yes" } } << int(BetaChannel) << 0;
    // An alpha URL wins over beta; without a numeric alphaRevno the version becomes 0.
    QTest::newRow("alpha beats beta")
        << QMap<QString, QVariant> { { "Channel/alpha", "http://a/" }, { "Channel/beta", "true" }, { "Channel/alphaRevno", 5 } }
        << int(AlphaChannel) << 5;
    QTest::newRow("alpha without revno") << QMap<QString, QVariant> { { "Channel/alpha", "http://a/" } }
                                         << int(AlphaChannel) << 0;
    QTest::newRow("alpha revno text") << QMap<QString, QVariant> { { "Channel/alpha", "http://a/" }, { "Channel/alphaRevno", "x" } }
                                      << int(AlphaChannel) << 0;
}

void TestConfiguration::channel()
{
    QFETCH(QVariantMap, ini);
    QFETCH(int, channel);
    QFETCH(int, version);
    // No file is written for an empty map, so the first row runs with no update.ini at all.
    if (!ini.isEmpty())
        writeIni(ini);
    Configuration config;
    config.clientVersion = 99;
    config.getUpdateChannel();
    QCOMPARE(int(config.updateChannel), channel);
    QCOMPARE(config.clientVersion, version);
}

void TestConfiguration::streamsAndProxy_data()
{
    QTest::addColumn<QVariantMap>("ini");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<int>("streams");

    // Six streams by default; 0, negative and non-numeric values fall back to it, while 1 and 50
    // are kept.
    QTest::newRow("defaults") << QMap<QString, QVariant>() << QString() << 6;
    QTest::newRow("streams 0") << QMap<QString, QVariant> { { "update/streams", "0" } } << QString() << 6;
    QTest::newRow("streams -2") << QMap<QString, QVariant> { { "update/streams", "-2" } } << QString() << 6;
    QTest::newRow("streams word") << QMap<QString, QVariant> { { "update/streams", "many" } } << QString() << 6;
    QTest::newRow("streams 50") << QMap<QString, QVariant> { { "update/streams", "50" } } << QString() << 50;
    QTest::newRow("streams 1") << QMap<QString, QVariant> { { "update/streams", "1" } } << QString() << 1;
    QTest::newRow("proxy") << QMap<QString, QVariant> { { "update/proxy", "http://proxy.local:8080" } }
                           << QStringLiteral("http://proxy.local:8080") << 6;
}

void TestConfiguration::streamsAndProxy()
{
    QFETCH(QVariantMap, ini);
    QFETCH(QString, proxy);
    QFETCH(int, streams);
    if (!ini.isEmpty())
        writeIni(ini);
    Configuration config;
    config.getProxyAndDownloadConcurrency();
    QCOMPARE(config.proxy, proxy);
    QCOMPARE(config.downloadStreams, streams);
}

void TestConfiguration::garbageUpdateIniGivesDefaults_data()
{
    QTest::addColumn<QByteArray>("content");
    // One row for each sample GarbageFiles provides, named after it.
    for (const GarbageFiles::Sample& sample : GarbageFiles::samples())
        QTest::newRow(sample.name) << sample.content;
}

void TestConfiguration::garbageUpdateIniGivesDefaults()
{
    QFETCH(QByteArray, content);
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The whole sample must reach the file, or the case would read a shorter one.
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    Configuration config;
    // Starting from 99 shows that getUpdateChannel() sets the version to 0 even when the file
    // holds no usable settings.
    config.clientVersion = 99;
    config.getUpdateChannel();
    config.getProxyAndDownloadConcurrency();
    QCOMPARE(int(config.updateChannel), int(StableChannel));
    QCOMPARE(config.clientVersion, 0);
    QCOMPARE(config.proxy, QString());
    QCOMPARE(config.downloadStreams, 6);
}

void TestConfiguration::tempDirSkipsTakenNames()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // Number 0 is taken by a directory and number 1 by a plain file, so the first free number is
    // 2.
    QVERIFY(QDir(tmp.path()).mkdir("corvela_temp_0"));
    QFile plain(tmp.filePath("corvela_temp_1"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QVERIFY(config.createTempDir());
    QCOMPARE(fatal.count(), 0);
    QCOMPARE(config.tempDir, tmp.path() + "/corvela_temp_2");
    QFileInfo made(config.tempDir);
    QVERIFY(made.isDir());
    // QFileInfo gives the current user's rights as User flags beside the Owner flags, so an
    // owner-made directory with mode 0700 shows both sets; the mask keeps the permission flags
    // only.
    QCOMPARE(made.permissions() & 0x7777, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                             | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    struct stat st;
    // stat() checks the raw mode as well: exactly 0700, with no group, other, setuid, setgid or
    // sticky bits.
    QCOMPARE(::stat(QFile::encodeName(config.tempDir).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0700u);
}

void TestConfiguration::tempDirDoesNotAdoptPlantedDirectory()
{
    // A symbolic link planted under a free-looking name must not be followed or reused.
    QTemporaryDir tmp;
    QTemporaryDir elsewhere;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // Number 0 is a link to an existing directory and number 1 a link to nothing; both must count
    // as taken.
    QVERIFY(QFile::link(elsewhere.path(), tmp.filePath("corvela_temp_0")));
    QVERIFY(QFile::link(tmp.filePath("missing-target"), tmp.filePath("corvela_temp_1")));

    Configuration config;
    QVERIFY(config.createTempDir());
    QCOMPARE(config.tempDir, tmp.path() + "/corvela_temp_2");
    QVERIFY(!QFileInfo(config.tempDir).isSymLink());
}

void TestConfiguration::tempDirMissingSystemTempFails()
{
    // The toolkit reports no temporary directory when TMPDIR names nothing that exists.
    QTemporaryDir tmp;
    // TMPDIR names a path whose parents do not exist either.
    qputenv("TMPDIR", QFile::encodeName(tmp.path() + "/a/b"));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QVERIFY(!config.createTempDir());
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Unable to get temp directory."));
    // The failure must not create any of the missing path.
    QVERIFY(!QFileInfo::exists(tmp.path() + "/a"));
}

// A session directory's name as the updater makes it: "corvela_temp_" and a number, private.
static void verifySessionDirectory(const QString& dir, const QString& tempPath)
{
    QVERIFY2(QRegularExpression("^corvela_temp_[0-9]+$").match(QFileInfo(dir).fileName()).hasMatch(), qPrintable(dir));
    QCOMPARE(QFileInfo(dir).path(), tempPath);
    struct stat st;
    // lstat() looks at the entry itself, so a symbolic link fails the S_ISDIR check instead of
    // passing as its target.
    QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    // Owner and mode show that the directory belongs to the effective user and is private to it.
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 07777, 0700u);
}

void TestConfiguration::tempDirAllNumberedNamesTakenGivesUnguessableName()
{
    QTemporaryDir tmp;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // Takes every number from 0 to 999.
    for (int i = 0; i < 1000; ++i)
        QVERIFY(QDir(tmp.path()).mkdir(QStringLiteral("corvela_temp_%1").arg(i)));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QVERIFY(config.createTempDir());
    QCOMPARE(fatal.count(), 0);
    verifySessionDirectory(config.tempDir, tmp.path());
    // mid(13) drops the 13-character prefix; the number left must be 1000 or more, past every
    // taken name.
    QVERIFY(QFileInfo(config.tempDir).fileName().mid(13).toLongLong() >= 1000);
}

// In a shared temporary directory another user can take every numbered name before the updater
// runs, which would keep every update from starting.
void TestConfiguration::tempDirNamesTakenByAnotherUserAreSkipped()
{
    const QString unavailable = OtherUser::unavailableReason();
    // Skipped where no second account is available, with the reason as the skip message.
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir shared;
    QVERIFY(OtherUser::shareDirectory(shared.path()));
    // The other user makes numbers 0 to 999 as world-writable directories and 1000 as a dangling
    // link; the session directory must still be private and owned by the running user.
    QCOMPARE(OtherUser::run(QStringLiteral(
        "import os, sys\n"
        "for i in range(1000):\n"
        "    os.mkdir(os.path.join(sys.argv[1], 'corvela_temp_%d' % i), 0o777)\n"
        "os.symlink('/nonexistent', os.path.join(sys.argv[1], 'corvela_temp_1000'))\n"),
        { shared.path() }), 0);
    qputenv("TMPDIR", QFile::encodeName(shared.path()));

    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QVERIFY(config.createTempDir());
    QCOMPARE(fatal.count(), 0);
    verifySessionDirectory(config.tempDir, shared.path());
}

void TestConfiguration::tempDirThatCannotBeMadeFails()
{
    // The temporary directory's name is taken by a plain file: nothing can be made inside.
    QTemporaryDir tmp;
    QVERIFY(TestFiles::writeFile(tmp.filePath("file"), "not a directory"));
    qputenv("TMPDIR", QFile::encodeName(tmp.filePath("file")));
    Configuration config;
    QSignalSpy fatal(&config, &Configuration::fatalError);
    QVERIFY(!config.createTempDir());
    QCOMPARE(fatal.count(), 1);
    QCOMPARE(fatal.at(0).at(0).toString(), QStringLiteral("Unable to create temp directory."));
    // A failed attempt leaves tempDir empty rather than holding the path tried.
    QVERIFY(config.tempDir.isEmpty());
}

void TestConfiguration::initalizeStartKeepsGivenDir()
{
    Configuration config;
    // A given directory is kept as passed, without checking that it exists.
    QVERIFY(config.initalizeStart("/does/not/exist/anywhere"));
    QCOMPARE(config.tempDir, QStringLiteral("/does/not/exist/anywhere"));

    QTemporaryDir tmp;
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    // An empty string makes initalizeStart() create a session directory; in a fresh TMPDIR the
    // first number, 0, is free.
    QVERIFY(config.initalizeStart(QString()));
    QCOMPARE(config.tempDir, tmp.path() + "/corvela_temp_0");
}

void TestConfiguration::specialFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("special");
    // Matching is exact: another letter case or a path with a directory is not special.
    QTest::newRow("update") << "update" << true;
    QTest::newRow("libQtGui.so.4") << "libQtGui.so.4" << true;
    QTest::newRow("lower case") << "libqtgui.so.4" << false;
    QTest::newRow("with directory") << "imageformats/libqgif.so" << false;
    QTest::newRow("plugin") << "libqtaccessiblewidgets.so" << true;
    QTest::newRow("other") << "cv3client" << false;
}

void TestConfiguration::specialFileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, special);
    QCOMPARE(Configuration::isSpecialFileName(name), special);
    // The list holds seven names, with 'update' first.
    QCOMPARE(Configuration::getSpecialFileNames().size(), 7);
    QCOMPARE(Configuration::getSpecialFileNames().first(), QStringLiteral("update"));
}

void TestConfiguration::renamePrefixIsShared()
{
    QCOMPARE(Configuration::getSpecialFileRenamePrefix(), QStringLiteral("_old_"));
    // Equal addresses show that both calls return a reference to one shared string.
    QCOMPARE(&Configuration::getSpecialFileRenamePrefix(), &Configuration::getSpecialFileRenamePrefix());
}

void TestConfiguration::appRootCanBeReplaced()
{
    QTemporaryDir root;
    // The root is global to Configuration, so it is set back before the checks below, where a
    // failing comparison would leave the function.
    Configuration::setAppRootPath(root.path());
    {
        // The inner scope destroys the QSettings, which writes update.ini before the Configuration
        // reads it.
        QSettings settings(root.filePath("update.ini"), QSettings::IniFormat);
        settings.setValue("update/streams", 9);
    }
    Configuration config;
    config.getProxyAndDownloadConcurrency();
    Configuration::setAppRootPath(QString());
    QCOMPARE(config.downloadStreams, 9);
    // An empty path brings back the default root, the application's directory.
    QCOMPARE(Configuration::getAppRootPath(), QCoreApplication::applicationDirPath());
}

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
