#ifndef RELEASEBUILDER_H
#define RELEASEBUILDER_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// Builds one signed release on disk the way mirrors serve it: <mirrorRoot>/<version>/<type>.ini,
// its ".sig" made with the development key, and every file under its section directory, plain
// or gzip-compressed. It also knows what an installation of the release must contain.
class ReleaseBuilder
{
public:
    ReleaseBuilder(const QString& mirrorRoot, int version,
                   const QString& type = QStringLiteral("client_linux_amd64"));

    // A file installed as it is, under key.
    void addFile(const QString& section, const QString& key, const QByteArray& content);
    // A file stored gzip-compressed under key and installed unpacked as dest.
    // unpackedMd5 replaces the true digest of the unpacked content (to build a broken release).
    void addCompressed(const QString& section, const QString& key, const QByteArray& content,
                       const QString& dest, const QString& unpackedMd5 = QString());
    // A line written as it stands (for broken releases); no file is stored for it.
    void addRawLine(const QString& section, const QString& key, const QString& value);
    void addDelete(const QString& path);

    // Writes the files, the product ini and its signature. False when anything fails.
    bool write();

    QString versionDir() const;
    QString iniPath() const;
    QByteArray iniText() const;
    // Relative installed path -> content, for every file the release installs.
    QMap<QString, QByteArray> installedFiles() const;
    // Whether a run of the updater has installed this release into installDir and finished: every
    // file in place, no unfinished run left in update.ini and its temporary directory below
    // tempRoot gone.
    bool isInstalledIn(const QString& installDir, const QString& tempRoot) const;
    QStringList deletedPaths() const { return deletes; }
    // URL path ("/<version>/...") -> bytes, for everything a mirror serves of this release;
    // valid after write().
    QMap<QString, QByteArray> servedFiles() const;

    static QString developmentPrivateKey();
    static bool sign(const QString& fileName, const QString& privateKeyFile);
    static QByteArray gzip(const QByteArray& content);

private:
    struct Entry
    {
        QString section;
        QString key;
        QString value;
        QByteArray stored; // what the mirror serves; null for raw lines
        QString dest;      // installed path
        QByteArray content; // installed content
    };

    QString mirrorRoot;
    int version;
    QString type;
    QList<Entry> entries;
    QStringList deletes;
};

#endif
