#ifndef ASYNCFUNC_H
#define ASYNCFUNC_H

#include <QObject>
#include <QString>

// The body of an asynchronous task, run once on a thread of the global pool. It touches only its
// own data and reports through signals that its task receives queued.
class ASyncFunc : public QObject
{
    Q_OBJECT
public:
    ASyncFunc();

    void execute();
    virtual bool run() = 0;
    // Why run() failed, in the system's words ("No space left on device"); empty when not known.
    QString getFailureReason() const { return failureReason; }

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
    // Sent before runResult(false) when the reason is known.
    void failed(QString reason);

protected:
    // Keep the reason of the first failing call; later ones are usually its consequences.
    void noteFailure(const QString& reason);
    // The same for a failing system call, from its errno.
    void noteErrno(int errorNumber);

private:
    QString failureReason;
};

#endif
