#ifndef MIRRORSINI_H
#define MIRRORSINI_H

#include <QList>
#include <QString>
#include <QVariant>

// Writes a mirrors.ini for tests: the array "mirrors" naming each mirror, and one group per
// mirror with its url and, when given, its retries value (any text, to test the parsing).
struct MirrorIniEntry
{
    QString name;
    QString url;
    QVariant retries; // invalid: the key is left out
    bool writeGroup = true;
};

namespace MirrorsIni {
bool write(const QString& fileName, const QList<MirrorIniEntry>& entries);
// Shorthand: HTTP mirrors named mirror1, mirror2, ... on the given base URLs.
bool writeHttp(const QString& fileName, const QStringList& baseUrls, int retries = 5);
}

#endif
