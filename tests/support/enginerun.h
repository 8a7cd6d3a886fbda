#ifndef ENGINERUN_H
#define ENGINERUN_H

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "app/configuration.h"

class UpdateEngine;

// An update run through the engine as the window drives it, without a window: a configuration for
// the Linux client, a log of every signal the engine sends, a cancel when a given message comes,
// the wait for the end with a time-out, and the engine's tick on the test's command.
class EngineRun : public QObject
{
    Q_OBJECT
public:
    explicit EngineRun(int clientVersion = 2, QObject* parent = nullptr);
    ~EngineRun() override;

    // Makes config the Linux client of the given version that the engine tests update, for a test
    // that builds its engine itself.
    static void configureClient(Configuration& config, int clientVersion);

    Configuration& configuration() { return config; }
    UpdateEngine& engine() { return *updateEngine; }

    // Cancels the run, as the window's button does (from the event loop), each time the engine
    // reports message from its count-th time on.
    void cancelOn(const QString& message, int count = 1);
    // The engine's own clock stops ticking; the test ticks with tick().
    void tickByHand();
    // One tick of the engine's clock; false if the engine did not take it.
    [[nodiscard]] bool tick();

    // false, with the reason in the log, if the engine refuses.
    bool initialize();
    bool startUpdate();
    bool start() { return initialize() && startUpdate(); }
    // false, with a line in the log, if the run has not ended within timeoutMs.
    bool waitForEnd(int timeoutMs = 60000);

    bool finished() const { return hasFinished; }
    bool canceled() const { return hasCanceled; }
    // Every signal in order: "message:…", "error:…", "fatal:…", "progress:…", "download:done,total,speed,0|1",
    // "banner:…", "finished", "canceled", and lines of this helper's own.
    const QStringList& events() const { return eventLog; }
    QString log() const { return eventLog.join(QLatin1Char('\n')); }
    const QStringList& messages() const { return messageLog; }
    const QList<qreal>& progress() const { return progressLog; }
    // Each downloadProgress signal: done, total, speed, downloading (0 or 1).
    const QList<QList<quint64>>& ticks() const { return tickLog; }

private:
    void record();

    Configuration config;
    std::unique_ptr<UpdateEngine> updateEngine;
    QString cancelMessage;
    int cancelCount = 0;
    QStringList eventLog;
    QStringList messageLog;
    QList<qreal> progressLog;
    QList<QList<quint64>> tickLog;
    bool hasFinished = false;
    bool hasCanceled = false;
};

#endif
