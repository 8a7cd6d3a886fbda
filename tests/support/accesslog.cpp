/*
 * Reads an nginx access log written in its default format and pulls out the requested paths,
 * either all of them or only the GETs below one variant.
 */
#include "support/accesslog.h"

#include "support/testfiles.h"

#include <QRegularExpression>

QStringList AccessLog::requests(const QString& logFile)
{
    QStringList paths;
    // Captures the path between the quoted method and the HTTP version; lines without a request
    // are skipped.
    static const QRegularExpression request(QStringLiteral("\"[A-Z]+ (\\S+) HTTP"));
    for (const QString& line : QString::fromUtf8(TestFiles::readFile(logFile)).split('\n')) {
        const QRegularExpressionMatch match = request.match(line);
        if (match.hasMatch())
            paths << match.captured(1);
    }
    return paths;
}

QStringList AccessLog::getsBelow(const QString& logFile, const QString& variant)
{
    QStringList paths;
    const QByteArray prefix = "\"GET /" + variant.toUtf8() + "/";
    const QList<QByteArray> lines = TestFiles::readFile(logFile).split('\n');
    for (const QByteArray& line : lines) {
        const int start = line.indexOf(prefix);
        if (start < 0)
            continue;
        // Backs up one character so that the slash after the variant is kept: for "GET /v1/a/b
        // HTTP" with variant v1, the result is "/a/b".
        const int pathStart = start + prefix.size() - 1;
        paths << QString::fromUtf8(line.mid(pathStart, line.indexOf(' ', pathStart) - pathStart));
    }
    return paths;
}
