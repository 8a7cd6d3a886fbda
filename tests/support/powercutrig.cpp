/*
 * Drives the real updater through power cuts on the modelled disk. setUp() mounts the disk, serves
 * the release from a loopback mirror, writes the old installation, derives the expected old and
 * new trees, then unmounts and copies the live tree aside as the starting point of every run.
 * countDurablePoints() and cutAfter() both restore that copy first; the former does one run
 * without a cut to learn the number of durable points and where replacement begins. cutAfter()
 * arms the cut, waits for it, remounts as a reboot would, restarts the updater with the product
 * ini held, snapshots the recovered tree, then releases the hold and checks the finished run. A
 * rise in the mirror's request count for the product ini or its signature is the sign that a run
 * has begun.
 */
#include "support/powercutrig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "app/configuration.h"
#include "fileops/journal/replacejournal.h"
#include "support/faulthttpserver.h"
#include "support/mirrorsini.h"
#include "support/powercutmount.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"
#include "support/testpaths.h"
#include "support/testuser.h"
#include "support/treesnapshot.h"
#include "support/updaterinstall.h"
#include "support/xvfbdisplay.h"

namespace {
// Not part of what the updater installs: its settings (with the session record) and the mirror list.
bool isSettings(const QString& path)
{
    // The lock file is listed too: these names are dropped from every snapshot, so the updater's
    // own rewrites during a run never show up as differences.
    return path == QLatin1String("update.ini") || path == QLatin1String("update.ini.lock")
           || path == QLatin1String("mirrors.ini");
}

bool copyTree(const QString& from, const QString& to)
{
    // cp -a keeps modes, ownership and times, so a restored tree is owned as it was at setUp; with
    // a destination that does not exist, cp creates it as the copy.
    return QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-a"), from, to }) == 0;
}
}

PowerCutRig::PowerCutRig(const XvfbDisplay& display, const ReleaseBuilder& release,
                         const QMap<QString, QByteArray>& oldFiles, int version, const QString& type)
    : display(display)
    , release(release)
    , oldFiles(oldFiles)
    , version(version)
    , type(type)
{
    // For version 7 and type "linux" this gives "/7/linux.ini" and "/7/linux.ini.sig", the paths
    // asked of the mirror.
    iniPath = QStringLiteral("/%1/%2.ini").arg(version).arg(type);
    sigPath = iniPath + QStringLiteral(".sig");
}

PowerCutRig::~PowerCutRig()
{
    // The installation object goes first, while the mount still exists; the disk goes last.
    install.reset();
    disk.reset(); // unmounts
}

bool PowerCutRig::setUp(QString* why)
{
    QString unavailable;
    if (!PowerCutMount::available(&unavailable)) {
        *why = unavailable;
        return false;
    }
    // "tmp" is emptied at each boot of the disk, and TMPDIR points there for the updater.
    disk.reset(new PowerCutMount(base.filePath(QStringLiteral("state")), base.filePath(QStringLiteral("mnt")),
                                 { QStringLiteral("tmp") }));
    if (!disk->mount()) {
        *why = QStringLiteral("the disk did not mount: ") + disk->errors();
        return false;
    }
    mirror.reset(new FaultHttpServer);
    if (!mirror->listen()) {
        *why = QStringLiteral("the mirror did not listen");
        return false;
    }
    const QMap<QString, QByteArray> served = release.servedFiles();
    // Every served file starts with a plain reply; holdProductIni() later changes the replies for
    // the ini and its signature.
    for (auto it = served.begin(); it != served.end(); ++it)
        mirror->setReply(it.key(), FaultHttpServer::Reply::ok(it.value()));

    install.reset(new UpdaterInstall(disk->filePath(QStringLiteral("install"))));
    // The chain stops at the first failure; mirrors.ini names the loopback mirror as the only
    // mirror.
    bool written = install->isValid() && QDir().mkpath(disk->filePath(QStringLiteral("tmp")))
                   && MirrorsIni::writeHttp(install->filePath(QStringLiteral("mirrors.ini")), { mirror->url() });
    for (auto it = oldFiles.begin(); written && it != oldFiles.end(); ++it)
        written = TestFiles::writeFile(install->filePath(it.key()), it.value());
    if (!written) {
        *why = QStringLiteral("the old installation could not be written");
        return false;
    }
    // The user's installation and temporary directory are his on the disk before the first cut, as
    // they would be after any clean shutdown: a cut must not make them root's again.
    if (install->startsAsTestUser()
        && !(install->handOver() && TestUser::handOver(disk->filePath(QStringLiteral("tmp"))))) {
        *why = QStringLiteral("the old installation could not be given to ") + TestUser::name();
        return false;
    }

    // Each map goes from relative path to MD5 or "dir", settings excluded. For an installed
    // "lib/a/x.so", expectedNew gains its MD5 plus "lib/a" and "lib" as "dir", the loop stopping
    // at ".".
    const QMap<QString, QString> before = installation();
    expectedOld = before;
    expectedNew = before;
    for (const QString& path : release.deletedPaths())
        expectedNew.remove(path);
    const QMap<QString, QByteArray> installed = release.installedFiles();
    for (auto it = installed.begin(); it != installed.end(); ++it) {
        expectedNew.insert(it.key(), TestFiles::md5Hex(it.value()));
        for (QString dir = QFileInfo(it.key()).path(); dir != QLatin1String("."); dir = QFileInfo(dir).path())
            expectedNew.insert(dir, QStringLiteral("dir"));
    }

    // The old installation as the disk holds it after a clean shutdown: every cut starts from it.
    if (!disk->unmount() || !copyTree(disk->livePath(), base.filePath(QStringLiteral("old")))) {
        *why = QStringLiteral("the old installation could not be kept: ") + disk->errors();
        return false;
    }
    return restoreOldInstallation(why);
}

bool PowerCutRig::restoreOldInstallation(QString* why)
{
    // A failed unmount only stops the restore when the disk is still mounted; an exit status left
    // over from an earlier run does not.
    if (!disk->unmount() && disk->isMounted()) {
        *why = QStringLiteral("the disk did not unmount: ") + disk->errors();
        return false;
    }
    // The live tree is deleted and copied anew, so every run starts from the same files whatever
    // the last cut left.
    if (!QDir(disk->livePath()).removeRecursively()
        || !copyTree(base.filePath(QStringLiteral("old")), disk->livePath()) || !disk->mount()) {
        *why = QStringLiteral("the old installation could not be put back: ") + disk->errors();
        return false;
    }
    return true;
}

QProcess* PowerCutRig::startUpdater(bool pressStartButton, QString* windowId)
{
    // Started by the button rather than by "--nouser", which waits two seconds first.
    // The updater runs from the modelled disk: once the power is cut, the pages of its own code can
    // no longer be read and the kernel ends it with SIGBUS, as a real power cut ends it. Under
    // AddressSanitizer that is no finding of ours: the signal is left to the kernel.
    QStringList environment { QStringLiteral("TMPDIR=") + disk->filePath(QStringLiteral("tmp")) };
    // Keeps any options already set: "detect_leaks=0" becomes "detect_leaks=0:handle_sigbus=0",
    // and an empty value gives just "handle_sigbus=0".
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    environment << QStringLiteral("ASAN_OPTIONS=") + asan + (asan.isEmpty() ? "" : ":") + QStringLiteral("handle_sigbus=0");
    QProcess* updater = install->start(display, { type, QString::number(version) }, QStringLiteral("C"), environment);
    const QString window = UpdaterInstall::waitForMainWindow(display, *updater);
    if (windowId)
        *windowId = window;
    // An empty id means no main window was found, so there is nothing to press.
    if (pressStartButton && !window.isEmpty())
        pressStart(*updater, window);
    return updater;
}

void PowerCutRig::pressStart(QProcess& updater, const QString& window)
{
    const QString geometry = display.run(QStringLiteral("xdotool"), { QStringLiteral("getwindowgeometry"), window });
    // Without a parsable size from xdotool no click is made.
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
    if (!size.hasMatch())
        return;
    // Start Update: the default button at the bottom right. A click that comes before the window
    // takes input is repeated.
    const QStringList click { QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                              QString::number(size.captured(1).toInt() - 55),
                              QString::number(size.captured(2).toInt() - 22), QStringLiteral("click"), QStringLiteral("1") };
    // Clicking stops once the product ini has been asked for, the updater has ended or the power
    // has gone.
    const auto waiting = [&] {
        return !productIniRequested() && updater.state() == QProcess::Running && !disk->powerCut();
    };
    // At most five clicks, each followed by up to two seconds of polling every 5 ms.
    for (int attempt = 0; attempt < 5 && waiting(); ++attempt) {
        display.run(QStringLiteral("xdotool"), click);
        QElapsedTimer clock;
        clock.start();
        while (waiting() && clock.elapsed() < 2000)
            QTest::qWait(5);
    }
}

void PowerCutRig::stopUpdater(QScopedPointer<QProcess>& updater)
{
    if (!updater)
        return;
    if (updater->state() != QProcess::NotRunning) {
        updater->kill();
        // Killed rather than asked to quit; reset() then deletes the process object.
        updater->waitForFinished(10000);
    }
    updater.reset();
}

void PowerCutRig::holdProductIni(bool hold)
{
    const QMap<QString, QByteArray> served = release.servedFiles();
    // When holding, the first request for each path stalls and later ones are answered at once.
    for (const QString& path : { iniPath, sigPath }) {
        const QByteArray body = served.value(path);
        if (hold)
            mirror->setReplies(path, { FaultHttpServer::Reply::stall(body, 0), FaultHttpServer::Reply::ok(body) });
        else
            mirror->setReply(path, FaultHttpServer::Reply::ok(body));
    }
    // Taken after the replies change, so productIniRequested() counts only requests made from here
    // on.
    iniRequestsBefore = mirror->requestCount(iniPath) + mirror->requestCount(sigPath);
    if (!hold)
        mirror->resumeStalled();
}

bool PowerCutRig::productIniRequested() const
{
    return mirror->requestCount(iniPath) + mirror->requestCount(sigPath) > iniRequestsBefore;
}

bool PowerCutRig::recordPresent() const
{
    // The session record is the "[current]" section of update.ini; while it is there, a run is
    // under way.
    const QList<QByteArray> lines = TestFiles::readFile(install->filePath(QStringLiteral("update.ini"))).split('\n');
    for (const QByteArray& line : lines)
        if (line.trimmed() == "[current]")
            return true;
    return false;
}

bool PowerCutRig::waitForRunEnd(QProcess& updater, QString* why)
{
    QElapsedTimer clock;
    clock.start();
    // Polls every 10 ms for up to two minutes, stopping early if the updater ends.
    while (recordPresent() && updater.state() == QProcess::Running && clock.elapsed() < 120000)
        QTest::qWait(10);
    // The reason tells a timeout from an updater that ended, with the last 500 characters of its
    // standard error.
    if (recordPresent()) {
        *why = updater.state() == QProcess::Running
                   ? QStringLiteral("the run did not complete within two minutes")
                   : QStringLiteral("the updater ended during the run: ")
                         + QString::fromLocal8Bit(updater.readAllStandardError()).right(500);
        return false;
    }
    // The settings may still be locked for the write just seen.
    while (QFileInfo::exists(install->filePath(QStringLiteral("update.ini.lock"))) && clock.elapsed() < 125000)
        QTest::qWait(10);
    return true;
}

QMap<QString, QString> PowerCutRig::installation() const
{
    // erase() returns the next iterator, so the loop advances without skipping.
    QMap<QString, QString> tree = TreeSnapshot::of(install->path());
    for (auto it = tree.begin(); it != tree.end();)
        it = isSettings(it.key()) ? tree.erase(it) : std::next(it);
    return tree;
}

QStringList PowerCutRig::differences(const QMap<QString, QString>& actual, const QMap<QString, QString>& expected,
                                     bool setAsideAllowed) const
{
    // Reports each expected path that is absent or differs in MD5 or "dir", then each actual path
    // that is not expected.
    QStringList report;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        if (!actual.contains(it.key()))
            report << QStringLiteral("missing: ") + it.key();
        else if (actual.value(it.key()) != it.value())
            report << QStringLiteral("other content: ") + it.key();
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        const QString name = QFileInfo(it.key()).fileName();
        // The set-aside copies of the updater's own files go at its next start.
        if (setAsideAllowed && name.startsWith(QLatin1String("_old_")) && Configuration::isSpecialFileName(name.mid(5)))
            continue;
        if (!expected.contains(it.key()))
            report << QStringLiteral("extra: ") + it.key();
    }
    return report;
}

QStringList PowerCutRig::tornFiles(const QMap<QString, QString>& actual) const
{
    QStringList report;
    for (auto it = actual.begin(); it != actual.end(); ++it) {
        // Only paths in the old or new tree count; a file that matches neither value is torn. A
        // file missing altogether is not reported here, only the two programs below.
        const bool managed = expectedOld.contains(it.key()) || expectedNew.contains(it.key());
        if (managed && it.value() != expectedOld.value(it.key()) && it.value() != expectedNew.value(it.key()))
            report << QStringLiteral("neither old nor new: ") + it.key();
    }
    // The programs that must start whatever happened: the updater and its launcher.
    for (const QString& name : { QStringLiteral("update"), QStringLiteral("cv3client_runscript.sh") }) {
        if ((expectedOld.contains(name) || expectedNew.contains(name)) && !actual.contains(name))
            report << QStringLiteral("missing: ") + name;
    }
    return report;
}

bool PowerCutRig::countDurablePoints(qint64* total, qint64* firstReplace, QStringList* log, QString* why)
{
    // One complete run from the old installation with the ini served at once.
    if (!restoreOldInstallation(why))
        return false;
    holdProductIni(false);
    QScopedPointer<QProcess> updater(startUpdater());
    bool ok = true;
    QElapsedTimer clock;
    clock.start();
    // The run has up to 30 seconds to ask for the product ini.
    while (!productIniRequested() && updater->state() == QProcess::Running && clock.elapsed() < 30000)
        QTest::qWait(10);
    if (!productIniRequested()) {
        *why = QStringLiteral("the run did not start: ") + QString::fromLocal8Bit(updater->readAllStandardError());
        ok = false;
    }
    // The end is not awaited when the run never started.
    ok = ok && waitForRunEnd(*updater, why);
    stopUpdater(updater);
    *total = disk->durablePoints();
    *log = disk->durableLog();
    if (qEnvironmentVariableIsSet("CORVELA_POWERCUT_TRACE"))
        qInfo("%s", qPrintable(log->join(QLatin1Char('\n'))));
    // Set-aside copies may remain, since they go only at the next start.
    const QStringList left = differences(installation(), expectedNew, true);
    if (ok && !left.isEmpty()) {
        *why = QStringLiteral("a run without a cut did not install the release: ") + left.join(QStringLiteral(", "));
        ok = false;
    }
    // The replacement step starts its journal first; failing that, the first change to the installation.
    *firstReplace = 0;
    // Log fields are number, kind and path; the first point on a file named like the replace
    // journal wins.
    for (const QString& line : std::as_const(*log)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 3 && QFileInfo(fields.at(2)).fileName() == ReplaceJournal::fileName()) {
            *firstReplace = fields.at(0).toLongLong();
            break;
        }
    }
    for (const QString& line : std::as_const(*log)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // Only if no journal point was found: the first point under "/install" that is not a
        // setting, mid(9) dropping "/install/" so "/install/update.ini" is skipped.
        if (*firstReplace == 0 && fields.size() >= 3 && fields.at(2).startsWith(QLatin1String("/install"))
            && !isSettings(fields.at(2).mid(9))) {
            *firstReplace = fields.at(0).toLongLong();
            break;
        }
    }
    // Zero here means neither pass found a point.
    if (ok && *firstReplace == 0) {
        *why = QStringLiteral("no durable point of the replacement step was seen");
        ok = false;
    }
    return ok;
}

PowerCutRig::Outcome PowerCutRig::cutAfter(qint64 n)
{
    Outcome outcome;
    outcome.cutAfter = n;
    // restoreOldInstallation() writes its reason into the outcome.
    if (!restoreOldInstallation(&outcome.problem))
        return outcome;
    holdProductIni(false);
    if (!disk->cutAfter(n)) {
        outcome.problem = QStringLiteral("the disk took no command");
        return outcome;
    }
    QScopedPointer<QProcess> updater(startUpdater());
    QElapsedTimer clock;
    clock.start();
    // The assignment records the cut on each 5 ms poll, for up to two minutes.
    while (!(outcome.cut = disk->powerCut()) && updater->state() == QProcess::Running && clock.elapsed() < 120000)
        QTest::qWait(5);
    outcome.cut = outcome.cut || disk->powerCut(); // the updater may have died of the cut itself
    stopUpdater(updater);
    const QStringList log = disk->durableLog();
    outcome.lastPoint = log.isEmpty() ? QString() : log.last();
    // The log length gives how many durable points the run reached before it ended.
    if (!outcome.cut) {
        outcome.problem = QStringLiteral("the run ended before durable point %1 (it had %2)").arg(n).arg(log.size());
        return outcome;
    }
    // The power comes back: the disk holds what it had made durable, the temporary directory is empty.
    if (!disk->unmount() || !disk->mount()) {
        outcome.problem = QStringLiteral("the disk did not come back: ") + disk->errors();
        return outcome;
    }

    // Taken before the updater runs again, so it shows the disk exactly as the power left it.
    outcome.torn = tornFiles(installation());

    // The run that Start begins stalls on the product ini until the hold is released, so whatever
    // happens before that is the updater's recovery alone.
    holdProductIni(true);
    QString window;
    updater.reset(startUpdater(false, &window));
    // The window waits for the user: whatever the cut left must already be undone or completed.
    const QMap<QString, QString> recovered = installation();
    if (!window.isEmpty())
        pressStart(*updater, window);
    clock.restart();
    while (!productIniRequested() && updater->state() == QProcess::Running && clock.elapsed() < 30000)
        QTest::qWait(5);
    outcome.started = productIniRequested();
    if (!outcome.started) {
        outcome.problem = QStringLiteral("update did not start a run after the cut (%1): %2")
                              .arg(updater->state() == QProcess::Running ? QStringLiteral("still running")
                                   : updater->error() == QProcess::FailedToStart
                                       ? QStringLiteral("failed to start: ") + updater->errorString()
                                       : QStringLiteral("exit code %1").arg(updater->exitCode()))
                              .arg(QString::fromLocal8Bit(updater->readAllStandardError()).right(500));
        holdProductIni(false);
        stopUpdater(updater);
        return outcome;
    }
    // Cleared so any later problem comes only from waitForRunEnd().
    outcome.problem.clear();
    const QStringList fromOld = differences(recovered, expectedOld, false);
    const QStringList fromNew = differences(recovered, expectedNew, false);
    // "old" wins when both match; for a mixed tree a tie in size counts as nearer to old.
    if (fromOld.isEmpty())
        outcome.afterRecovery = QStringLiteral("old");
    else if (fromNew.isEmpty())
        outcome.afterRecovery = QStringLiteral("new");
    else {
        outcome.afterRecovery = QStringLiteral("mixed");
        outcome.nearer = fromOld.size() <= fromNew.size() ? QStringLiteral("old") : QStringLiteral("new");
        outcome.recoveryDifferences = fromOld.size() <= fromNew.size() ? fromOld : fromNew;
    }
    // Releasing resumes the stalled requests so the run can complete.
    holdProductIni(false);
    outcome.finished = waitForRunEnd(*updater, &outcome.problem);
    stopUpdater(updater);
    // Set-aside copies are allowed, as in the run without a cut.
    outcome.finalDifferences = differences(installation(), expectedNew, true);
    return outcome;
}
