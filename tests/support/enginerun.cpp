/*
 * Drives the update engine without a window. The constructor builds a Linux client configuration
 * on the stable channel, creates the engine and connects all its signals before any call, so every
 * signal lands in the logs. Tests call start() or initialize() and startUpdate(), may take over
 * the clock with tickByHand() and tick(), and then waitForEnd(). waitForEnd pumps the event loop
 * until the finished or canceled flags, set by the signal handlers, come on.
 */
#include "support/enginerun.h"

#include <QDeadlineTimer>
#include <QTest>

#include "engine/updateengine.h"

EngineRun::EngineRun(int clientVersion, QObject* parent)
    : QObject(parent)
{
    configureClient(config, clientVersion);
    config.updateChannel = StableChannel;
    // Connected before initialize() can run, so no signal from the whole run escapes the logs.
    updateEngine = std::make_unique<UpdateEngine>(config, nullptr);
    record();
}

void EngineRun::configureClient(Configuration& config, int clientVersion)
{
    config.clientType = QStringLiteral("client_linux_amd64");
    config.clientVersion = clientVersion;
}

EngineRun::~EngineRun() = default;

void EngineRun::record()
{
    UpdateEngine* engine = updateEngine.get();
    // The count is taken after this message has been logged. With cancelOn("x", 2), the first "x"
    // does nothing, and the second and every later one each queue a cancel.
    connect(engine, &UpdateEngine::message, this, [this](const QString& text) {
        messageLog << text;
        eventLog << QStringLiteral("message:") + text;
        // Queued: the task that reports goes on right after its message (it may restart a download).
        if (!cancelMessage.isEmpty() && text == cancelMessage && messageLog.count(text) >= cancelCount)
            QMetaObject::invokeMethod(updateEngine.get(), &UpdateEngine::cancelUpdate, Qt::QueuedConnection);
    });
    connect(engine, &UpdateEngine::error, this,
            [this](const QString& text) { eventLog << QStringLiteral("error:") + text; });
    connect(engine, &UpdateEngine::fatalError, this,
            [this](const QString& text) { eventLog << QStringLiteral("fatal:") + text; });
    connect(engine, &UpdateEngine::updateProgress, this, [this](qreal fraction) {
        progressLog << fraction;
        eventLog << QStringLiteral("progress:%1").arg(fraction);
    });
    connect(engine, &UpdateEngine::downloadProgress, this,
            [this](quint64 done, quint64 total, quint64 speed, bool downloading) {
                // The bool is stored as 0 or 1 so that all four values fit one list.
                tickLog << QList<quint64> { done, total, speed, quint64(downloading) };
                eventLog << QStringLiteral("download:%1,%2,%3,%4").arg(done).arg(total).arg(speed).arg(downloading);
            });
    connect(engine, &UpdateEngine::bannerFound, this, [this](const QByteArray& image, const QString& clickUrl) {
        eventLog << QStringLiteral("banner:%1 bytes,%2").arg(image.size()).arg(clickUrl);
    });
    connect(engine, &UpdateEngine::updateFinished, this, [this] {
        // The flag is what waitForEnd() polls.
        hasFinished = true;
        eventLog << QStringLiteral("finished");
    });
    connect(engine, &UpdateEngine::updateCanceled, this, [this] {
        hasCanceled = true;
        eventLog << QStringLiteral("canceled");
    });
}

void EngineRun::cancelOn(const QString& message, int count)
{
    cancelMessage = message;
    cancelCount = count;
}

void EngineRun::tickByHand()
{
    // An hour between ticks keeps the engine's own timer quiet during a run, so tick() drives the
    // clock.
    updateEngine->setTickInterval(3600 * 1000);
}

bool EngineRun::tick()
{
    // The engine's timer slot, called as the timer would call it.
    const bool taken = QMetaObject::invokeMethod(updateEngine.get(), "onTimer");
    if (!taken)
        eventLog << QStringLiteral("the engine has no slot onTimer");
    return taken;
}

bool EngineRun::initialize()
{
    if (updateEngine->initialize())
        return true;
    // The failure goes into the log rather than failing the test, so the caller decides and log()
    // shows why.
    eventLog << QStringLiteral("the engine did not initialise");
    return false;
}

bool EngineRun::startUpdate()
{
    if (updateEngine->startUpdate())
        return true;
    eventLog << QStringLiteral("the run did not start");
    return false;
}

bool EngineRun::waitForEnd(int timeoutMs)
{
    // Short waits, as QTRY_VERIFY makes them: each ends with the deferred deletions, which one
    // long wait would hold back for as long as a fast timer of the test keeps events coming.
    const QDeadlineTimer deadline(timeoutMs);
    while (!hasFinished && !hasCanceled) {
        if (deadline.hasExpired()) {
            // The time-out is recorded in the same log as the signals, after whatever arrived
            // before it.
            eventLog << QStringLiteral("the run did not end within %1 ms").arg(timeoutMs);
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}
