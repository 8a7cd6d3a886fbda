#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include "tasks/taskexecution.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class BannerDownload;
class Configuration;
class MainTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class QTimer;
class SessionCleaner;

// Drives update runs for the window: initialisation, the root task, the one-second tick,
// cancellation, cleanup after success, and the banner download.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    enum EngineState {
        Idle = 0,
        Ready = 1,
        Running = 2,
        Finished = 3,
        Canceled = 4
    };

    UpdateEngine(Configuration& configuration, QObject* parent);

    // At the program's start, once no other updater of this installation runs: an interrupted
    // replacement is undone (or completed) at once, so that the installation is whole while the
    // window waits, and the set-aside copies that are no longer needed go.
    void recoverAtStart();
    bool initialize();
    bool startUpdate();
    bool busy() const;
    void reset();
    void cleanup();
    void getBanner();

    static void removeOldFiles(const QString& directory);

    EngineState engineState() const { return state; }
    // The last run ended in an error (not cancelled by the user, not finished); cleared when a
    // run starts.
    bool lastRunFailed() const { return runFailed; }
    QNetworkAccessManager* network() const { return networkManager; }
    // The tick period in milliseconds; tests shorten it instead of waiting through real seconds.
    void setTickInterval(int milliseconds);
    // How long the banner picture may take to arrive, from its request to its last byte: a server
    // that answers slowly must not hold a connection for the rest of the program.
    // How long the banner picture may take to arrive (BannerDownload::defaultDeadlineMs).
    void setBannerDeadline(int milliseconds);

signals:
    void fatalError(QString errorMessage);
    // The configuration cannot be used (an invalid proxy setting); reported before any run.
    void configurationError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(qreal doneFrac);
    void downloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTemporaryFilesRemoved();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);

private:
    void applyProxy();
    QString recoverSession();
    // Whether the installation takes new files and the session record can be saved; says why not.
    bool checkInstallationWritable(const QString& root);
    // Whether this run may install its version over the one a successful run recorded; says why
    // an older version is installed, or why not.
    bool checkDowngrade();
    // After a successful run: what is installed now, for the next run's downgrade check.
    void recordInstalledRelease();
    void recoverInterruptedReplace();
    void releaseMainTask();
    void finishUpdate();
    void removeTemporaryFiles();

    EngineState state;
    Configuration* configuration;           // not owned
    Mirrors* mirrors;                       // child; replaced at each initialize()
    MainTaskSpecification* mainTask;        // child; exists only during a run
    QTimer* timer;                          // child
    QNetworkAccessManager* networkManager;  // child
    BannerDownload* bannerDownload;         // child
    SessionCleaner* cleaner;                // child; removes the session's files after a successful run
    bool finishingHasRecord = false;        // the finished run's session record goes after its files
    bool runFailed = false;
    int cancelDepth = 0;                             // calls of cancelUpdate() on the stack
    QList<MainTaskSpecification*> endedWhileCanceling; // children; deleted once those calls return
    int tickInterval;
    // A run's steps on the durable queue; initialize() begins the next run, whose state decides
    // whether a result of the run may still finish it.
    TaskExecution run;
};

#endif
