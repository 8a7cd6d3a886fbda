/*
 * Builds a test release (version 4, going by the URLs) with one unchanged file, one changed
 * library and one new file, publishes deltas from a set of older files, and reads the result back
 * as an updater would. Three data rows run the same steps: as published, with the library's patch
 * corrupted, and with the index bound to another product ini checksum. The loader must refuse that
 * last index.
 */
#include <QtTest>

#include "fileops/delta/zstdpatch.h"
#include "plan/deltaindex.h"
#include "support/deltapublisher.h"
#include "support/releasebuilder.h"
#include "support/testfiles.h"

// The helper that publishes deltas beside a test release: what it writes is what an updater reads.
class TestDeltaPublisher : public QObject
{
    Q_OBJECT

private slots:
    void publishesPatchesAndSignedIndex_data();
    void publishesPatchesAndSignedIndex();
};

void TestDeltaPublisher::publishesPatchesAndSignedIndex_data()
{
    QTest::addColumn<bool>("corrupt");
    QTest::addColumn<bool>("otherProduct");
    QTest::newRow("as published") << false << false;
    QTest::newRow("corrupt patch") << true << false;
    QTest::newRow("index of another product ini") << false << true;
}

void TestDeltaPublisher::publishesPatchesAndSignedIndex()
{
    QFETCH(bool, corrupt);
    QFETCH(bool, otherProduct);
    QTemporaryDir root;
    ReleaseBuilder release(root.filePath("mirror"), 4);
    const QByteArray oldLib = TestFiles::pattern(50000, 1);
    // The new library is the old content plus two bytes, so a patch from the old to the new
    // content exists and is small.
    const QByteArray newLib = oldLib + "v4";
    release.addFile("client", "same.txt", "same");
    release.addCompressed("client", "lib/a.so.gz", newLib, "lib/a.so");
    release.addFile("client", "new.txt", "new");
    QVERIFY(release.write());

    DeltaPublisher deltas(release);
    if (corrupt)
        deltas.corruptPatch("lib/a.so");
    if (otherProduct)
        deltas.setProductMd5(TestFiles::md5Hex("other"));
    // The old set holds same.txt unchanged, lib/a.so with its old content, and gone.txt, which the
    // new release lacks. Only lib/a.so should get a patch.
    QVERIFY2(deltas.write({ { "same.txt", "same" }, { "lib/a.so", oldLib }, { "gone.txt", "x" } }),
             qPrintable(deltas.lastError()));

    // One patch, for the one file that changed; it lies where its URL says.
    const QString oldMd5 = TestFiles::md5Hex(oldLib);
    // A patch lies under the version directory at deltas/<md5 of the old content>/<path>.zst, and
    // its URL is that same path from the mirror root.
    QCOMPARE(deltas.patchUrls(), (QMap<QString, QString> { { "lib/a.so", "/4/deltas/" + oldMd5 + "/lib/a.so.zst" } }));
    QCOMPARE(deltas.indexPath(), release.versionDir() + "/client_linux_amd64.delta.ini");
    // The signature beside the index must be exactly 128 bytes.
    QCOMPARE(TestFiles::readFile(deltas.indexPath() + ".sig").size(), 128);

    DeltaIndex index;
    const QString productMd5 = TestFiles::md5Hex(TestFiles::readFile(release.iniPath()));
    QString error;
    // The index is checked against the md5 of the release ini as written. In the other-product row
    // the load must fail, and the rest of the test is skipped.
    QCOMPARE(index.load(deltas.indexPath(), productMd5, &error), !otherProduct);
    if (otherProduct)
        return;
    QCOMPARE(index.size(), 1);
    const DeltaPatch* patch = index.find("lib/a.so", oldMd5);
    QVERIFY(patch);
    QCOMPARE(patch->targetMd5, TestFiles::md5Hex(newLib));
    const QString patchFile = release.versionDir() + "/deltas/" + patch->patchPath;
    QCOMPARE(patch->patchMd5, TestFiles::md5Hex(TestFiles::readFile(patchFile)));
    QCOMPARE(patch->patchSize, quint64(QFileInfo(patchFile).size()));

    const QString oldFile = root.filePath("old");
    const QString result = root.filePath("result");
    QVERIFY(TestFiles::writeFile(oldFile, oldLib));
    // In the corrupt row either outcome passes: a non-null return from apply, or a result that
    // differs from the new library.
    const QString applied = ZstdPatch::apply(oldFile, patchFile, result);
    if (corrupt)
        QVERIFY(!applied.isNull() || TestFiles::readFile(result) != newLib);
    else
        QCOMPARE(TestFiles::readFile(result), newLib);
}

QTEST_GUILESS_MAIN(TestDeltaPublisher)
#include "tst_deltapublisher.moc"
