#include <QtTest>

#include <QRandomGenerator>
#include <QScopedPointer>

#include "support/powercutrig.h"
#include "support/releasebuilder.h"
#include "support/testenvironment.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/udpresponder.h"
#include "support/xvfbdisplay.h"

// Power cuts during the replacement and deletion steps: the real updater installs a signed
// release, including a new version of itself, on a modelled disk that keeps only what was made
// durable (PowerCutRig). The power goes right after one durable point; after it the next start
// must find the installation exactly as it was or exactly the new release, must start at all, and
// its run must end with exactly the new release.
//
// The suite cuts after every durable point of the two steps of a small release;
// scripts/powercut.sh runs the long round through the environment: CORVELA_POWERCUT_FILES (3),
// CORVELA_POWERCUT_CUTS (0: every durable point; otherwise a random sample of that many),
// CORVELA_POWERCUT_SEED (random).
class TestPowerCut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyCutRecovers();

private:
    void buildRelease();

    XvfbDisplay display;
    QTemporaryDir mirrorRoot;
    QScopedPointer<ReleaseBuilder> release;
    QScopedPointer<PowerCutRig> rig;
    QRandomGenerator random;
    QMap<QString, QByteArray> oldFiles;
    int fileCount = 3;
};

static const int releaseVersion = 43;
static const char* const releaseType = "client_linux_amd64";

// The first few of a long list of differences, and how many more there are.
static QString shortList(const QStringList& items)
{
    const int shown = 8;
    QString text = items.mid(0, shown).join(", ");
    if (items.size() > shown)
        text += QStringLiteral(" and %1 more").arg(items.size() - shown);
    return text;
}

void TestPowerCut::initTestCase()
{
    if (!QFileInfo::exists("/dev/fuse"))
        QSKIP("/dev/fuse is missing: the modelled disk cannot be mounted on this machine");
    QVERIFY2(display.isValid(), "no X display and Xvfb could not be started");
    fileCount = qMax(3, TestEnvironment::intValue("CORVELA_POWERCUT_FILES", 3));
    const quint32 seed =
        quint32(TestEnvironment::intValue("CORVELA_POWERCUT_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
    random.seed(seed);
    qInfo("power cut: seed %u, %d files", seed, fileCount);
    buildRelease();
    QVERIFY(release->write());
    rig.reset(new PowerCutRig(display, *release, oldFiles, releaseVersion, releaseType));
    QString why;
    QVERIFY2(rig->setUp(&why), qPrintable(why));
}

void TestPowerCut::buildRelease()
{
    release.reset(new ReleaseBuilder(mirrorRoot.filePath("mirror"), releaseVersion, releaseType));
    for (int i = 0; i < fileCount; ++i) {
        const QString path = QStringLiteral("d%1/f%2.bin").arg(i % 3).arg(i);
        const QByteArray data = TestFiles::pattern(500 + int(random.bounded(20000)), random.generate());
        if (i % 3 == 1)
            release->addCompressed("client", path + ".gz", data, path);
        else
            release->addFile("client", path, data);
        // A third new, a third installed in an older version, a third installed as it is.
        if (i % 3 == 1)
            oldFiles.insert(path, "old version of " + path.toUtf8());
        else if (i % 3 == 2)
            oldFiles.insert(path, data);
    }
    // The updater replaces itself: a working binary whose bytes differ from the installed one.
    QByteArray updater = TestFiles::readFile(TestPaths::updateBinary());
    QVERIFY(!updater.isEmpty());
    updater.append("\nrelease " + QByteArray::number(releaseVersion) + "\n");
    release->addCompressed("client", "update.gz", updater, "update");
    release->addFile("client", "new/dir/readme.txt", "a file in a directory that is new\n");
    release->addDelete("obsolete.txt");
    oldFiles.insert("obsolete.txt", "obsolete\n");
    oldFiles.insert("user/settings.ini", "[user]\nnick=powercut\n");
}

void TestPowerCut::everyCutRecovers()
{
    UdpResponder versionHost(QByteArray::number(releaseVersion) + "," + QByteArray::number(releaseVersion) + ",1",
                             false, 17384);
    QVERIFY2(versionHost.isListening(), "UDP port 17384 is taken");

    qint64 total = 0;
    qint64 firstReplace = 0;
    QStringList log;
    QString why;
    QVERIFY2(rig->countDurablePoints(&total, &firstReplace, &log, &why), qPrintable(why));
    qInfo("power cut: a complete run has %lld durable points; the replacement step starts at %lld", total, firstReplace);

    // Cut right after each durable point from the last one before the step to the last of the run.
    QList<qint64> points;
    for (qint64 n = firstReplace - 1; n <= total; ++n)
        points << n;
    const int sample = TestEnvironment::intValue("CORVELA_POWERCUT_CUTS", 0);
    if (sample > 0) {
        QList<qint64> chosen;
        for (int i = 0; i < sample; ++i)
            chosen << points.at(int(random.bounded(points.size())));
        std::sort(chosen.begin(), chosen.end());
        points = chosen;
    }

    int recoveries = 0, differences = 0, notStarted = 0, unfinished = 0, problems = 0, torn = 0;
    // Each line as it comes: the long round runs for a while.
    struct Report
    {
        Report& operator<<(const QString& line)
        {
            qInfo("power cut: %s", qPrintable(line));
            return *this;
        }
    } report;
    QElapsedTimer clock;
    clock.start();
    for (const qint64 n : std::as_const(points)) {
        const PowerCutRig::Outcome outcome = rig->cutAfter(n);
        QString line = QStringLiteral("cut after %1 (%2): ").arg(n).arg(outcome.lastPoint);
        if (!outcome.cut) {
            ++problems;
            report << line + outcome.problem;
            continue;
        }
        if (!outcome.started) {
            ++notStarted;
            report << line + outcome.problem;
            continue;
        }
        ++recoveries;
        if (!outcome.torn.isEmpty()) {
            ++torn;
            line += QStringLiteral("left on the disk: ") + shortList(outcome.torn) + QStringLiteral("; ");
        }
        line += QStringLiteral("next start found the %1 installation while its window waited for Start").arg(outcome.afterRecovery);
        if (outcome.afterRecovery == QLatin1String("mixed")) {
            ++differences;
            line += QStringLiteral(" (against the %1: %2)").arg(outcome.nearer, shortList(outcome.recoveryDifferences));
        }
        if (!outcome.finished) {
            ++unfinished;
            line += QStringLiteral("; its run did not complete: ") + outcome.problem;
        } else if (!outcome.finalDifferences.isEmpty()) {
            ++differences;
            line += QStringLiteral("; after its run: ") + shortList(outcome.finalDifferences);
        } else {
            line += QStringLiteral("; after its run the new release");
        }
        report << line;
    }
    qInfo("power cut: %lld cuts, %d recoveries, %d differences, %d cuts after which update did not start, "
          "%d runs after a cut that did not complete, %d cuts that left a half-written file under its own name "
          "(%lld s)",
          qint64(points.size()), recoveries, differences, notStarted, unfinished, torn, clock.elapsed() / 1000);

    QCOMPARE(problems, 0);
    QCOMPARE(notStarted, 0);
    QCOMPARE(recoveries, int(points.size()));
    QCOMPARE(unfinished, 0);
    QCOMPARE(differences, 0);
    QCOMPARE(torn, 0);
}

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_powercut.moc"
