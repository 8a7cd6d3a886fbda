#ifndef DELTAPUBLISHER_H
#define DELTAPUBLISHER_H

#include <QByteArray>
#include <QMap>
#include <QString>

class ReleaseBuilder;

// Publishes binary deltas beside a release that ReleaseBuilder has written, as a vendor does:
// for every installed file whose content the previous installation had otherwise, a Zstandard
// patch in <version>/deltas/<old MD5>/<path>.zst, and the index <version>/<type>.delta.ini signed
// with the development key. Options make the broken indexes and patches that tests need.
class DeltaPublisher
{
public:
    explicit DeltaPublisher(const ReleaseBuilder& release);

    // Relative installed path -> content of the previous installation.
    bool write(const QMap<QString, QByteArray>& previousFiles);

    // Before write(): the index names this product ini digest instead of the release's own.
    void setProductMd5(const QString& md5) { productMd5Override = md5; }
    // Before write(): the patch of path is published damaged, with the damaged patch's MD5 in the
    // index (the vendor shipped a bad patch).
    void corruptPatch(const QString& path) { corrupted.insert(path, true); }

    QString indexPath() const;
    // Relative installed path -> URL path of its patch ("/<version>/deltas/...").
    QMap<QString, QString> patchUrls() const { return urls; }
    QString lastError() const { return error; }

private:
    const ReleaseBuilder& release;
    QString productMd5Override;
    QMap<QString, bool> corrupted;
    QMap<QString, QString> urls;
    QString error;
};

#endif
