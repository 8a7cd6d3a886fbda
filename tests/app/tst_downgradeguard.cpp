/*
 * Checks DowngradeGuard::judge and DowngradeGuard::explain. judge takes the recorded
 * InstalledRelease (or null), the wanted type, version and channel, and whether the command line
 * named the version, and returns a Verdict. explain turns that verdict into the text shown to the
 * user. The verdict rows cover each branch and also check that explain is silent exactly for
 * Install. The text rows fix the wording for one record, version 42 of client_linux_amd64.
 */
#include <QtTest>

#include "app/downgradeguard.h"
#include "app/installedrelease.h"

// The rule a run's version meets before anything is fetched, against what a successful run
// recorded, and the texts that say what became of it.
class TestDowngradeGuard : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data();
    void verdict();
    void texts_data();
    void texts();
    void typeWithPlaceholderStaysAsWritten();
};

// Lets the Verdict enum be a QTest data column; addColumn and QFETCH need the type registered as a
// metatype.
Q_DECLARE_METATYPE(DowngradeGuard::Verdict)

static const QString client = QStringLiteral("client_linux_amd64");
// Differs from client only in architecture, so a record of it must not hold back an older client.
static const QString other = QStringLiteral("client_linux_arm64");

void TestDowngradeGuard::verdict_data()
{
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("installedType");
    QTest::addColumn<int>("installedVersion");
    QTest::addColumn<int>("installedChannel");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("named");
    QTest::addColumn<DowngradeGuard::Verdict>("expected");

    // Channels travel as int columns and are turned back into UpdateChannel in verdict().
    const int stable = StableChannel;
    const int beta = BetaChannel;
    const int alpha = AlphaChannel;
    // Refuse needs all of these: a record, the same type, a lower version, the version not named,
    // and the channel unchanged. Here 41 < 42, both on stable, so the run is refused.
    QTest::newRow("lower, same type and channel") << true << client << 42 << stable << client << 41 << stable << false
                                                  << DowngradeGuard::Refuse;
    QTest::newRow("far lower, negative") << true << client << 42 << stable << client << -3 << stable << false
                                         << DowngradeGuard::Refuse;
    QTest::newRow("equal") << true << client << 42 << stable << client << 42 << stable << false
                           << DowngradeGuard::Install;
    QTest::newRow("higher") << true << client << 42 << stable << client << 43 << stable << false
                            << DowngradeGuard::Install;
    // The same versions as the first row but with a record of another type: nothing older is
    // involved, so Install.
    QTest::newRow("lower, other type") << true << other << 42 << stable << client << 41 << stable << false
                                       << DowngradeGuard::Install;
    QTest::newRow("lower, named on the command line") << true << client << 42 << stable << client << 41 << stable
                                                      << true << DowngradeGuard::OlderNamed;
    // A channel change counts in either direction, towards or away from stable. The row with alpha
    // kept on both sides shows that alpha alone is not the reason.
    QTest::newRow("lower, beta to stable") << true << client << 42 << beta << client << 41 << stable << false
                                           << DowngradeGuard::OlderChannelChanged;
    QTest::newRow("lower, stable to alpha") << true << client << 42 << stable << client << 41 << alpha << false
                                            << DowngradeGuard::OlderChannelChanged;
    QTest::newRow("lower, alpha stays alpha") << true << client << 42 << alpha << client << 41 << alpha << false
                                              << DowngradeGuard::Refuse;
    // Naming the version outranks a channel change when both apply.
    QTest::newRow("lower, named and channel changed") << true << client << 42 << beta << client << 41 << stable
                                                      << true << DowngradeGuard::OlderNamed;
    // Naming and a changed channel matter only for a lower version; a higher one is simply
    // installed.
    QTest::newRow("higher, named") << true << client << 42 << stable << client << 50 << stable << true
                                   << DowngradeGuard::Install;
    QTest::newRow("higher, channel changed") << true << client << 42 << beta << client << 50 << stable << false
                                             << DowngradeGuard::Install;
    // Without a record even version -5 installs. The installed fields in these rows only reach
    // explain.
    QTest::newRow("no record") << false << QString() << 0 << stable << client << 1 << stable << false
                               << DowngradeGuard::Install;
    QTest::newRow("no record, negative version") << false << QString() << 0 << stable << client << -5 << stable
                                                 << false << DowngradeGuard::Install;
}

void TestDowngradeGuard::verdict()
{
    QFETCH(bool, recorded);
    QFETCH(QString, installedType);
    QFETCH(int, installedVersion);
    QFETCH(int, installedChannel);
    QFETCH(QString, type);
    QFETCH(int, version);
    QFETCH(int, channel);
    QFETCH(bool, named);
    QFETCH(DowngradeGuard::Verdict, expected);

    InstalledRelease installed;
    installed.type = installedType;
    installed.version = installedVersion;
    installed.channel = UpdateChannel(installedChannel);
    // A null record stands for nothing installed; judge has no installed values to compare against
    // then.
    const DowngradeGuard::Verdict verdict =
        DowngradeGuard::judge(recorded ? &installed : nullptr, type, version, UpdateChannel(channel), named);
    QCOMPARE(verdict, expected);
    // Something is said exactly when an older version is involved.
    QCOMPARE(DowngradeGuard::explain(verdict, installed, version, UpdateChannel(channel)).isEmpty(),
             expected == DowngradeGuard::Install);
}

void TestDowngradeGuard::texts_data()
{
    QTest::addColumn<DowngradeGuard::Verdict>("verdict");
    QTest::addColumn<int>("installedChannel");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("text");

    // The refusal says that nothing was fetched and gives the exact command, type then version,
    // for going back on purpose.
    QTest::newRow("refused") << DowngradeGuard::Refuse << int(StableChannel) << int(StableChannel)
                             << "Version 41 of client_linux_amd64 is older than the installed version 42: it is not "
                                "installed, nothing was downloaded. To go back to version 41 on purpose, name it on "
                                "the command line (update client_linux_amd64 41).";
    QTest::newRow("named") << DowngradeGuard::OlderNamed << int(StableChannel) << int(StableChannel)
                           << "Installing version 41 of client_linux_amd64, older than the installed version 42, "
                              "because the command line names it";
    // Channels appear by their lower-case names, old channel first.
    QTest::newRow("channel changed") << DowngradeGuard::OlderChannelChanged << int(BetaChannel) << int(StableChannel)
                                     << "Installing version 41 of client_linux_amd64, older than the installed version "
                                        "42, because the channel changed from beta to stable since it was installed";
    QTest::newRow("installed") << DowngradeGuard::Install << int(StableChannel) << int(StableChannel) << QString();
}

void TestDowngradeGuard::texts()
{
    QFETCH(DowngradeGuard::Verdict, verdict);
    QFETCH(int, installedChannel);
    QFETCH(int, channel);
    QFETCH(QString, text);

    InstalledRelease installed;
    installed.type = client;
    installed.version = 42;
    installed.channel = UpdateChannel(installedChannel);
    // Every row uses the same record (42) and wanted version (41), so only the verdict and
    // channels vary.
    QCOMPARE(DowngradeGuard::explain(verdict, installed, 41, UpdateChannel(channel)), text);
}

// A type holding %2 must come out unchanged. This rules out filling the text by successive
// QString::arg calls, where a later call would replace a %2 brought in by an earlier argument.
void TestDowngradeGuard::typeWithPlaceholderStaysAsWritten()
{
    InstalledRelease installed;
    installed.type = QStringLiteral("odd%2type");
    // The channel is left at its default; the OlderNamed text does not mention channels.
    installed.version = 9;
    QCOMPARE(DowngradeGuard::explain(DowngradeGuard::OlderNamed, installed, 8, StableChannel),
             QStringLiteral("Installing version 8 of odd%2type, older than the installed version 9, because the "
                            "command line names it"));
}

QTEST_GUILESS_MAIN(TestDowngradeGuard)
#include "tst_downgradeguard.moc"
