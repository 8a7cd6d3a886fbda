#ifndef ACCESSLOG_H
#define ACCESSLOG_H

#include <QString>
#include <QStringList>

// What nginx's access log (its default format) says the mirrors were asked for.
class AccessLog
{
public:
    // The path of every request in the log file, in order.
    static QStringList requests(const QString& logFile);
    // The path of every GET below /variant/, in order, without the variant.
    static QStringList getsBelow(const QString& logFile, const QString& variant);
};

#endif
