/*
 * Replays every file under the source tree's fuzz/corpus/<target> directory through the entry
 * function of its fuzz target, and fails the row when that function returns false. One data-driven
 * test checks that each target listed by FuzzEntries::targets() has at least one file. The other
 * makes one row per file, carrying the target's position in that list, so replay relies on
 * targets() giving the same order on each call.
 */
#include <QtTest>

#include "fuzz/entries/fuzzentries.h"
#include "support/testpaths.h"

// Every stored fuzz input, seeds and past findings alike, fed to the entry function of its target:
// the ordinary build checks them without clang, and the sanitizer build checks them with ASan.
class TestCorpusReplay : public QObject
{
    Q_OBJECT

private slots:
    void everyTargetHasACorpus_data();
    void everyTargetHasACorpus();
    void replay_data();
    void replay();

private:
    static QDir corpusDir(const QString& target);
};

QDir TestCorpusReplay::corpusDir(const QString& target)
{
    return QDir(TestPaths::sourceDir() + QStringLiteral("/fuzz/corpus/") + target);
}

void TestCorpusReplay::everyTargetHasACorpus_data()
{
    QTest::addColumn<QString>("target");
    for (const FuzzEntries::Target& target : FuzzEntries::targets())
        QTest::newRow(qPrintable(target.name)) << target.name;
}

void TestCorpusReplay::everyTargetHasACorpus()
{
    QFETCH(QString, target);
    // A missing directory also lists no files, so it fails here too, and the message names the
    // path that was looked in.
    QVERIFY2(!corpusDir(target).entryList(QDir::Files).isEmpty(), qPrintable(corpusDir(target).path()));
}

void TestCorpusReplay::replay_data()
{
    QTest::addColumn<int>("entryIndex");
    QTest::addColumn<QString>("path");
    const QList<FuzzEntries::Target> targets = FuzzEntries::targets();
    for (int i = 0; i < targets.size(); ++i) {
        const QDir dir = corpusDir(targets.at(i).name);
        // Sorted by name so the rows, and their names, come in the same order on every run.
        for (const QString& file : dir.entryList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(targets.at(i).name + QLatin1Char('/') + file)) << i << dir.filePath(file);
    }
}

void TestCorpusReplay::replay()
{
    QFETCH(int, entryIndex);
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray input = file.readAll();
    const FuzzEntries::Entry entry = FuzzEntries::targets().at(entryIndex).entry;
    QVERIFY(entry(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size())));
}

QTEST_GUILESS_MAIN(TestCorpusReplay)
#include "tst_corpusreplay.moc"
