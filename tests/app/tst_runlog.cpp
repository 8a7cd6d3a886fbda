/*
 * Drives RunLog on real directories. init points XDG_STATE_HOME and HOME at subdirectories of a
 * fresh temporary root, and cleanup restores them and removes the root. open chooses a directory,
 * falling back from XDG_STATE_HOME to HOME/.local/state, and creates the next run-NNNNNN.log
 * there. write adds time-stamped lines. whyNotKept says why no file exists. The tests cover
 * numbering and rotation of old runs, the size cap, directory and file modes, and refusing
 * symbolic links and directories owned by someone else.
 */
#include <QtTest>

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "app/runlog.h"
#include "support/testfiles.h"

// The log file of a run, on real directories: times on every line, the last few runs kept, the
// size capped, the fallbacks when the state directory cannot hold it, and no link followed.
class TestRunLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void everyLineHasItsTime();
    void privateDirectoryAndFile();
    void keepsTheLastRuns_data();
    void keepsTheLastRuns();
    void sizeIsCapped();
    void directoryChoice_data();
    void directoryChoice();
    void linkedDirectoryIsNotUsed();
    void linksUnderRunNamesAreNotFollowed_data();
    void linksUnderRunNamesAreNotFollowed();
    void someoneElsesDirectoryIsNotUsed();

private:
    QStringList runFiles(const QString& dir) const;
    // The directory open is expected to use when XDG_STATE_HOME points at root/state.
    QString stateDir() const { return root->filePath("state/corvela-update"); }

    // Made anew in init and deleted in cleanup, so each test function starts with an empty tree;
    // deleting a QTemporaryDir removes its contents.
    QTemporaryDir* root = nullptr;
    QByteArray savedState;
    QByteArray savedHome;
};

void TestRunLog::init()
{
    root = new QTemporaryDir;
    QVERIFY(root->isValid());
    savedState = qgetenv("XDG_STATE_HOME");
    savedHome = qgetenv("HOME");
    // encodeName gives the path in the local 8-bit encoding that environment variables carry.
    qputenv("XDG_STATE_HOME", QFile::encodeName(root->filePath("state")));
    qputenv("HOME", QFile::encodeName(root->filePath("home")));
}

void TestRunLog::cleanup()
{
    qputenv("XDG_STATE_HOME", savedState);
    qputenv("HOME", savedHome);
    delete root;
    root = nullptr;
}

QStringList TestRunLog::runFiles(const QString& dir) const
{
    // QDir::System makes the listing include symbolic links, dangling ones too, which the link
    // tests count. The pattern leaves out other files such as notes.txt. Name order equals run
    // order because numbers are zero-padded.
    return QDir(dir).entryList({ "run-*.log" }, QDir::Files | QDir::System, QDir::Name);
}

void TestRunLog::everyLineHasItsTime()
{
    // The bounds are widened by a millisecond because stamps carry only milliseconds, and
    // truncation could place a stamp just before the instant taken here.
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1);
    RunLog log;
    QVERIFY2(log.open(), qPrintable(log.whyNotKept()));
    // In an empty directory the first run gets number 1, padded to six digits.
    QCOMPARE(log.path(), stateDir() + "/run-000001.log");
    log.write("Starting update process");
    // A message with a newline becomes two lines, each with its own time stamp; texts lists the
    // halves separately.
    log.write("Failed to query latest client\nversion from update server.");
    log.write(QString::fromUtf8("Datei “ä” geschrieben"));
    const QDateTime after = QDateTime::currentDateTime().addMSecs(1);

    // SkipEmptyParts drops the empty piece after the final newline.
    const QStringList lines = QString::fromUtf8(TestFiles::readFile(log.path())).split('\n', Qt::SkipEmptyParts);
    const QStringList texts { "Starting update process", "Failed to query latest client", "version from update server.",
                              QString::fromUtf8("Datei “ä” geschrieben") };
    QCOMPARE(lines.size(), texts.size());
    // ISO 8601 with the local offset (or Z where that is UTC).
    const QRegularExpression line(
        "^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d)) (.*)$");
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = line.match(lines.at(i));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
        QCOMPARE(match.captured(2), texts.at(i));
        const QDateTime time = QDateTime::fromString(match.captured(1), Qt::ISODateWithMs);
        QVERIFY2(time.isValid(), qPrintable(match.captured(1)));
        QVERIFY2(time >= before && time <= after, qPrintable(match.captured(1)));
        // Stamps are in local time, so their offset matches the current local offset.
        QCOMPARE(time.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc());
    }
}

void TestRunLog::privateDirectoryAndFile()
{
    // A directory of ours that others could read is narrowed; a new one is made private.
    QVERIFY(QDir().mkpath(stateDir()));
    // Made readable by others first, so the test can show that open narrows an existing directory
    // to 0700.
    QVERIFY(::chmod(QFile::encodeName(stateDir()).constData(), 0755) == 0);
    // With umask 0 nothing masks the modes RunLog asks for, so any private mode seen comes from
    // the code. The mask is process-wide, hence restored right after open.
    const mode_t oldMask = ::umask(0);
    RunLog log;
    const bool opened = log.open();
    ::umask(oldMask);
    QVERIFY2(opened, qPrintable(log.whyNotKept()));
    log.write("x");
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(stateDir()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QCOMPARE(::stat(QFile::encodeName(log.path()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    // Directories made on the way to the fallback are private as well.
    qunsetenv("XDG_STATE_HOME");
    RunLog fallback;
    QVERIFY2(fallback.open(), qPrintable(fallback.whyNotKept()));
    for (const QString& dir : { "home/.local", "home/.local/state", "home/.local/state/corvela-update" }) {
        QCOMPARE(::stat(QFile::encodeName(root->filePath(dir)).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0700));
    }
}

void TestRunLog::keepsTheLastRuns_data()
{
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("runs");
    // With 5 kept of 7 runs, files 3 to 7 remain: run = 7 - 5 + 1 + i gives 3 for i = 0.
    QTest::newRow("five of seven") << 5 << 7;
    QTest::newRow("fewer runs than kept") << 5 << 3;
    QTest::newRow("only the current") << 1 << 4;
    // Numbers pass 100 while staying six digits wide, so name order still matches run order; runs
    // 99 to 103 remain.
    QTest::newRow("a hundred and three") << 5 << 103;
}

void TestRunLog::keepsTheLastRuns()
{
    QFETCH(int, kept);
    QFETCH(int, runs);
    // Rotation must delete only run files, never other files in the directory.
    QVERIFY(TestFiles::writeFile(stateDir() + "/notes.txt", "the user's own"));
    for (int i = 1; i <= runs; ++i) {
        RunLog log;
        // Limits are set before open, and after each run there are never more than kept files.
        log.setLimits(kept, RunLog::defaultMaxBytes);
        QVERIFY2(log.open(), qPrintable(log.whyNotKept()));
        log.write(QStringLiteral("run %1").arg(i));
        QVERIFY(runFiles(stateDir()).size() <= kept);
    }
    const QStringList files = runFiles(stateDir());
    QCOMPARE(files.size(), qMin(kept, runs));
    for (int i = 0; i < files.size(); ++i) {
        const int run = runs - files.size() + 1 + i;
        QCOMPARE(files.at(i), QStringLiteral("run-%1.log").arg(run, 6, 10, QLatin1Char('0')));
        // Each line ends with the text after a single space following the stamp.
        QVERIFY(TestFiles::readFile(stateDir() + "/" + files.at(i)).endsWith(" run " + QByteArray::number(run) + "\n"));
    }
    QCOMPARE(TestFiles::readFile(stateDir() + "/notes.txt"), QByteArray("the user's own"));
}

void TestRunLog::sizeIsCapped()
{
    RunLog log;
    // Lines of some 70 bytes or more with their stamps make the 100 writes several times the
    // 2000-byte cap.
    log.setLimits(5, 2000);
    QVERIFY(log.open());
    for (int i = 0; i < 100; ++i)
        log.write(QStringLiteral("line %1 ").arg(i) + QString(40, 'x'));
    log.write("short");
    const QByteArray content = TestFiles::readFile(log.path());
    QVERIFY2(content.size() <= 2000, QByteArray::number(content.size()).constData());
    QVERIFY(content.size() > 1500);
    const QList<QByteArray> lines = content.split('\n');
    QVERIFY(lines.last().isEmpty()); // ends with a whole line
    // The last whole line is the notice that the log stopped, stamped like the others.
    QVERIFY2(lines.at(lines.size() - 2).endsWith("The log of this run ends here: it reached its limit of 2000 bytes."),
             lines.at(lines.size() - 2).constData());
    QVERIFY(content.contains(" line 0 "));
    // After the notice nothing more is written, not even a line short enough to fit.
    QVERIFY(!content.contains("short"));

    // The next run starts a file of its own.
    RunLog next;
    next.setLimits(5, 2000);
    QVERIFY(next.open());
    next.write("next run");
    QVERIFY(TestFiles::readFile(next.path()).endsWith(" next run\n"));
}

void TestRunLog::directoryChoice_data()
{
    QTest::addColumn<QString>("state");   // XDG_STATE_HOME: "unset", or relative to the temporary root
    QTest::addColumn<bool>("absolute");   // given as an absolute path
    QTest::addColumn<bool>("homeBroken"); // ~/.local is a file
    QTest::addColumn<QString>("expectedDir"); // relative to the root; empty: no file
    QTest::addColumn<QStringList>("reasons");

    QTest::newRow("state home") << "state" << true << false << "state/corvela-update" << QStringList();
    QTest::newRow("unset") << "unset" << true << false << "home/.local/state/corvela-update" << QStringList();
    QTest::newRow("relative") << "state" << false << false << "home/.local/state/corvela-update" << QStringList();
    QTest::newRow("state home is a file")
        << "plain-file" << true << false << "home/.local/state/corvela-update" << QStringList();
    // When both the state home and the fallback fail, the reason starts with one fixed phrase and
    // names each attempt with its error; %1 is replaced by the root path.
    QTest::newRow("neither can be written")
        << "plain-file" << true << true << ""
        << QStringList { "No log file is kept for this run: ", "cannot create %1/plain-file/corvela-update: Not a directory",
                         "cannot create %1/home/.local/state: Not a directory" };
    QTest::newRow("unset and home broken")
        << "unset" << true << true << ""
        << QStringList { "No log file is kept for this run: cannot create %1/home/.local/state: Not a directory" };
}

void TestRunLog::directoryChoice()
{
    QFETCH(QString, state);
    QFETCH(bool, absolute);
    QFETCH(bool, homeBroken);
    QFETCH(QString, expectedDir);
    QFETCH(QStringList, reasons);
    // plain-file always exists, for rows that point XDG_STATE_HOME at a file.
    QVERIFY(TestFiles::writeFile(root->filePath("plain-file"), "not a directory"));
    if (homeBroken)
        QVERIFY(TestFiles::writeFile(root->filePath("home/.local"), "not a directory"));
    if (state == "unset")
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", QFile::encodeName(absolute ? root->filePath(state) : state));

    RunLog log;
    QCOMPARE(log.open(), !expectedDir.isEmpty());
    // write is called whether or not open succeeded; without a file it has to do nothing.
    log.write("still works");
    if (expectedDir.isEmpty()) {
        QVERIFY(log.path().isEmpty());
        QVERIFY(!log.isOpen());
        for (const QString& reason : reasons)
            QVERIFY2(log.whyNotKept().contains(QString(reason).replace("%1", root->path())), qPrintable(log.whyNotKept()));
        return;
    }
    QVERIFY(log.whyNotKept().isEmpty());
    QCOMPARE(log.path(), root->filePath(expectedDir) + "/run-000001.log");
    QVERIFY(TestFiles::readFile(log.path()).endsWith(" still works\n"));
    // A relative XDG_STATE_HOME is ignored, not taken relative to the working directory.
    QVERIFY(!QFileInfo::exists(QDir::currentPath() + "/state/corvela-update"));
}

void TestRunLog::linkedDirectoryIsNotUsed()
{
    // Someone made the log directory a link to a place of their choosing: the fallback is used.
    const QString elsewhere = root->filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(root->filePath("state")));
    // root/state/<log directory> becomes a link to elsewhere. open must use the HOME fallback and
    // leave elsewhere empty.
    QVERIFY(QFile::link(elsewhere, stateDir()));
    RunLog log;
    QVERIFY(log.open());
    QCOMPARE(log.path(), root->filePath("home/.local/state/corvela-update/run-000001.log"));
    QVERIFY(QDir(elsewhere).isEmpty());

    // Without HOME there is no fallback, so open fails and the reason names the link.
    qunsetenv("HOME");
    RunLog none;
    QVERIFY(!none.open());
    QVERIFY2(none.whyNotKept().contains(stateDir() + " is a symbolic link"), qPrintable(none.whyNotKept()));
    QVERIFY(QDir(elsewhere).isEmpty());
}

void TestRunLog::linksUnderRunNamesAreNotFollowed_data()
{
    QTest::addColumn<int>("kept");
    QTest::newRow("link rotated away") << 1;
    QTest::newRow("link kept") << 5;
}

void TestRunLog::linksUnderRunNamesAreNotFollowed()
{
    QFETCH(int, kept);
    const QString victim = root->filePath("victim.txt");
    QVERIFY(TestFiles::writeFile(victim, "precious"));
    QVERIFY(QDir().mkpath(stateDir()));
    // Links under the names of old runs, one of them dangling where a file could be made.
    QVERIFY(QFile::link(victim, stateDir() + "/run-000001.log"));
    QVERIFY(QFile::link(root->filePath("made-through-link"), stateDir() + "/run-000002.log"));

    RunLog log;
    log.setLimits(kept, RunLog::defaultMaxBytes);
    QVERIFY(log.open());
    QCOMPARE(log.path(), stateDir() + "/run-000003.log");
    log.write("mine");
    QVERIFY(!QFileInfo(log.path()).isSymLink());
    QCOMPARE(TestFiles::readFile(victim), QByteArray("precious"));
    QVERIFY(QFileInfo::exists(victim));
    QVERIFY(!QFileInfo::exists(root->filePath("made-through-link")));
    // With kept 1 the links are rotated away as links, and the victim survives. With kept 5 the
    // oldest link stays; more than two kept runs means it is not removed.
    QCOMPARE(QFileInfo(stateDir() + "/run-000001.log").isSymLink(), kept > 2);
}

void TestRunLog::someoneElsesDirectoryIsNotUsed()
{
    // chown to another user needs root.
    if (::geteuid() != 0)
        QSKIP("giving a directory to another user needs root");
    QVERIFY(QDir().mkpath(stateDir()));
    // A state directory owned by someone else is not used: open falls back to HOME and leaves it
    // empty.
    QCOMPARE(::chown(QFile::encodeName(stateDir()).constData(), 65534, 65534), 0);
    RunLog log;
    QVERIFY(log.open());
    QCOMPARE(log.path(), root->filePath("home/.local/state/corvela-update/run-000001.log"));
    QVERIFY(QDir(stateDir()).isEmpty());
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
