#ifndef POWERCUTRIG_H
#define POWERCUTRIG_H

#include <QMap>
#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class FaultHttpServer;
class PowerCutMount;
class ReleaseBuilder;
class UpdaterInstall;
class XvfbDisplay;

// Power cuts during a real update: the installation and the system's temporary directory live on
// the modelled disk (PowerCutMount), the real updater installs a signed release from a loopback
// mirror, and the power goes right after a chosen durable point. Then the disk comes back with
// what it had made durable (the temporary directory emptied, as a boot does), the updater is
// started again, and the installation is checked twice: while the new start's window waits for
// the user, before Start is pressed, and after the complete run that Start begins.
class PowerCutRig
{
public:
    // oldFiles: the installation before the update (relative path -> content), besides the
    // updater binary and its settings, which the rig provides.
    PowerCutRig(const XvfbDisplay& display, const ReleaseBuilder& release, const QMap<QString, QByteArray>& oldFiles,
                int version, const QString& type);
    ~PowerCutRig();

    // Mounts the disk, writes the old installation and starts the mirror. The reason on failure.
    bool setUp(QString* why);

    // One complete run without a cut. total: its durable points; firstReplace: the number of the
    // first durable point of the replacement step (the start of the replace journal).
    bool countDurablePoints(qint64* total, qint64* firstReplace, QStringList* log, QString* why);

    struct Outcome
    {
        qint64 cutAfter = 0;
        QString lastPoint;             // the durable point after which the power went
        bool cut = false;              // the run got that far
        QStringList torn;              // on the disk as the power left it: files under their own name
                                       // that are neither the old nor the new one, or missing updater
        bool started = false;          // the updater started again, showed its window and, once Start
                                       // was pressed, asked for the product ini
        QString afterRecovery;         // "old", "new" or "mixed", while the window waits for Start
        QString nearer;                  // when mixed: "old" or "new", whichever differs less
        QStringList recoveryDifferences; // from that one
        bool finished = false;         // the run after the cut completed
        QStringList finalDifferences;  // from the new release after that run
        QString problem;               // what went wrong in the rig's own terms, if anything
    };
    // Starts from the old installation, cuts the power after durable point n, restarts and checks.
    Outcome cutAfter(qint64 n);

private:
    bool restoreOldInstallation(QString* why);
    // Starts the updater and presses Start unless told not to; *window receives its window's id.
    QProcess* startUpdater(bool pressStart = true, QString* window = nullptr);
    void pressStart(QProcess& updater, const QString& window);
    void stopUpdater(QScopedPointer<QProcess>& updater);
    // Holds (or stops holding) the first request for the product ini or its signature.
    void holdProductIni(bool hold);
    bool productIniRequested() const;
    // Waits for the run that asked for the product ini to complete: its session record is gone.
    bool waitForRunEnd(QProcess& updater, QString* why);
    QMap<QString, QString> installation() const;
    QStringList differences(const QMap<QString, QString>& actual, const QMap<QString, QString>& expected,
                            bool setAsideAllowed) const;
    bool recordPresent() const;
    QStringList tornFiles(const QMap<QString, QString>& actual) const;

    const XvfbDisplay& display;
    const ReleaseBuilder& release;
    QMap<QString, QByteArray> oldFiles;
    int version;
    QString type;
    QTemporaryDir base;
    QScopedPointer<PowerCutMount> disk;
    QScopedPointer<UpdaterInstall> install;
    QScopedPointer<FaultHttpServer> mirror;
    QMap<QString, QString> expectedOld; // relative path -> MD5, or "dir"
    QMap<QString, QString> expectedNew;
    QString iniPath;
    QString sigPath;
    int iniRequestsBefore = 0;
};

#endif
