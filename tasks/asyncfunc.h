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

signals:
    void runResult(bool res);
    void message(QString message);
    void error(QString errorMessage);
    void progress(qreal progress);
};

#endif
