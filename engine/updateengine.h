#ifndef UPDATEENGINE_H
#define UPDATEENGINE_H

#include <QObject>
#include <QString>

// Runs update runs: initialisation, the root task, the tick timer and cleanup.
class UpdateEngine : public QObject
{
    Q_OBJECT
public:
    static void removeOldFiles(const QString& directory);
};

#endif
