#ifndef MIRRORS_H
#define MIRRORS_H

#include <QObject>
#include <QString>
#include <QSet>
#include <QVector>

#include "download/ftpsiteaccessdata.h"

class QSettings;

// The download servers of one update run: hands out mirrors by a weighted random choice over their
// free places, takes them back, counts their errors and drops the ones that fail.
class Mirrors : public QObject
{
    Q_OBJECT
public:
    explicit Mirrors(QObject* parent = nullptr);

    bool initDefault(QString fileName, int version);
    bool initAlpha(QString fileName, int version);
    void setDefaults(QSettings& settings, int version);

    // 0: a mirror was copied into `mirror`; 1: no mirror left, ever; 2: all places taken, try later.
    // Mirrors named in exclude are never chosen; when only they are left, the answer is 3.
    int getRandomMirror(FTPSiteAccessData& mirror, const QSet<QString>& exclude = QSet<QString>());
    void releaseMirror(QString const& name);
    void addMirrorError(QString const& name);
    void removeMirror(QString const& name);
    int getMirrorIndex(QString const& name);
    void calcUseStats(int& places, int& placesInUse);

    const QVector<FTPSiteAccessData>& getEntries() const { return entries; }

    // The choice of mirrors is random but reproducible from a seed: the engine reseeds at every
    // initialisation with the current time in whole seconds.
    static void seedRandom(quint32 seed);
    static void seedRandomWithCurrentTime();

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    static QString completeUrl(QString url, int version);

    QVector<FTPSiteAccessData> entries;
    bool noMirrorsReported;
};

#endif
