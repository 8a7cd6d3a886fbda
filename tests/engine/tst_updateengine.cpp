#include <QtTest>

#include <QTemporaryDir>

#include "app/configuration.h"
#include "engine/updateengine.h"

class tst_UpdateEngine : public QObject
{
    Q_OBJECT

private slots:
    void removeOldFilesRemovesOnlyPrefixedSpecialFiles();
    void removeOldFilesIgnoresMissingDirectory();
};

static void touch(const QString& path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

void tst_UpdateEngine::removeOldFilesRemovesOnlyPrefixedSpecialFiles()
{
    QTemporaryDir dir;
    const QStringList keep { "update", "_old_cv3client", "libQtCore.so.4", "_old_libqtcore.so.4" };
    for (const QString& name : keep)
        touch(dir.filePath(name));
    for (const QString& name : Configuration::getSpecialFileNames())
        touch(dir.filePath("_old_" + name));

    UpdateEngine::removeOldFiles(dir.path());

    QStringList left = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QStringList expected = keep;
    expected.sort();
    QCOMPARE(left, expected);
}

void tst_UpdateEngine::removeOldFilesIgnoresMissingDirectory()
{
    QTemporaryDir dir;
    UpdateEngine::removeOldFiles(dir.filePath("imageformats"));
    QVERIFY(QDir(dir.path()).isEmpty());
}

QTEST_GUILESS_MAIN(tst_UpdateEngine)
#include "tst_updateengine.moc"
