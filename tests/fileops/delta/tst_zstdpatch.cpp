/*
 * Tests ZstdPatch::make and ZstdPatch::apply end to end, through real files in a temporary
 * directory that is fresh for each test row. makePatch writes the fixed names "old" and "new" and
 * produces "patch"; each test then applies it and checks the output bytes, size, permissions and
 * MD5. Failure tests also check that no output file is left behind. Each data row picks one of two
 * forms: the whole file as one segment (maxSegmentSize), which gives a plain frame, or 64 KiB
 * segments, which give a container. The rows cover normal, damaged, mismatched, occupied, missing
 * and changing inputs, the last through a per-segment callback.
 */
#include <QCryptographicHash>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "fileops/delta/zstdpatch.h"
#include "support/testfiles.h"

namespace {

// 64 KiB segments force the container form on inputs of a few hundred KB, e.g. the 700000-byte
// "large" spans 11 segments.
constexpr quint64 smallSegment = 64 * 1024;

// base with a few edits spread over it: changed bytes, an insertion and a deletion.
QByteArray edited(const QByteArray& base, quint32 seed)
{
    QByteArray result = base;
    if (result.size() < 1000)
        return result + TestFiles::pattern(100, seed);
    const qsizetype step = result.size() / 4;
    result.replace(step, 200, TestFiles::pattern(200, seed));
    result.insert(2 * step, TestFiles::pattern(3000, seed + 1));
    result.remove(3 * step, 1500);
    return result;
}

// Hex of the first four bytes, compared with the two expected magics below. An empty patch gives
// an empty string and so matches neither.
QByteArray magicOf(const QByteArray& patch)
{
    return patch.left(4).toHex();
}

// Which leading bytes make writes tells which of its two forms it chose.
const QByteArray plainFrameMagic = "28b52ffd";
const QByteArray containerMagic = "502a4d18";

} // namespace

class TestZstdPatch : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void roundTrip_data();
    void roundTrip();
    void damagedPatchFails_data();
    void damagedPatchFails();
    void wrongOldFileNeverGivesTheNewFile_data();
    void wrongOldFileNeverGivesTheNewFile();
    void existingOutputIsLeftAlone_data();
    void existingOutputIsLeftAlone();
    void unusableInputsFail_data();
    void unusableInputsFail();
    void oldFileChangingWhileApplied_data();
    void oldFileChangingWhileApplied();

private:
    QString path(const QString& name) const { return dir->filePath(name); }
    // Writes old and new and makes the patch; its bytes, or a failure.
    QByteArray makePatch(const QByteArray& oldData, const QByteArray& newData, quint64 segmentSize);

    // QtTest calls init before every data row, so each row starts with an empty directory and its
    // own "old", "new", "patch" and "out".
    QScopedPointer<QTemporaryDir> dir; // per test function
};

void TestZstdPatch::init()
{
    dir.reset(new QTemporaryDir);
    // A failed check in init skips the row instead of running it in a missing directory.
    QVERIFY(dir->isValid());
}

// Returns an empty array on any failure. A null error string from make means success. Otherwise
// the error is logged so the failing row shows why.
QByteArray TestZstdPatch::makePatch(const QByteArray& oldData, const QByteArray& newData, quint64 segmentSize)
{
    if (!TestFiles::writeFile(path("old"), oldData) || !TestFiles::writeFile(path("new"), newData))
        return QByteArray();
    const QString error = ZstdPatch::make(path("old"), path("new"), path("patch"), segmentSize);
    if (!error.isNull()) {
        qWarning("%s", qPrintable(error));
        return QByteArray();
    }
    return TestFiles::readFile(path("patch"));
}

void TestZstdPatch::roundTrip_data()
{
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    QTest::addColumn<quint64>("segmentSize");
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<bool>("similar"); // the patch must then be far smaller than the new file

    // With the largest segment size the whole file is one segment, which these rows expect as the
    // plain form. Rows with smallSegment expect the container even when one side is empty.
    const quint64 full = ZstdPatch::maxSegmentSize;
    const QByteArray small = TestFiles::pattern(200000, 1);
    const QByteArray large = TestFiles::pattern(700000, 2);
    QTest::newRow("small, edited") << small << edited(small, 10) << full << plainFrameMagic << true;
    QTest::newRow("small, identical") << small << small << full << plainFrameMagic << true;
    QTest::newRow("small, unrelated") << small << TestFiles::pattern(150000, 3) << full << plainFrameMagic << false;
    QTest::newRow("segments, edited") << large << edited(large, 11) << smallSegment << containerMagic << true;
    // 20000 bytes is about a third of 65536, so every segment boundary of the new file falls
    // mid-way through an old segment. The patch must still stay under a tenth of the new size.
    QTest::newRow("segments, shifted by a third of a segment")
        << large << TestFiles::pattern(20000, 4) + large << smallSegment << containerMagic << true;
    // New is 800000 bytes against an old of 300000, so most of it cannot come from old and no size
    // bound is asked.
    QTest::newRow("segments, new one grows") << large.left(300000) << large + edited(large, 12).left(100000)
                                             << smallSegment << containerMagic << false;
    QTest::newRow("segments, new one shrinks") << large << large.mid(100000, 90000) << smallSegment << containerMagic
                                               << false;
    // 50000 bytes fit in one 64 KiB segment, yet the segment size alone decides the container
    // form.
    QTest::newRow("one segment against a long old file") << large << large.left(50000) << smallSegment
                                                         << containerMagic << true;
    // A segment size of 1 splits three bytes into three one-byte segments.
    QTest::newRow("segment of one byte") << QByteArray("abc") << QByteArray("abd") << quint64(1) << containerMagic
                                         << false;
    // Empty rows ask no size bound, since patch.size() * 10 < 0 can never hold for an empty new
    // file.
    QTest::newRow("empty old") << QByteArray() << small << full << plainFrameMagic << false;
    QTest::newRow("empty new") << small << QByteArray() << full << plainFrameMagic << false;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << full << plainFrameMagic << false;
    QTest::newRow("empty new, old of many segments") << large << QByteArray() << smallSegment << containerMagic
                                                     << false;
    QTest::newRow("empty old, new of many segments") << QByteArray() << large << smallSegment << containerMagic
                                                     << false;
}

void TestZstdPatch::roundTrip()
{
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(quint64, segmentSize);
    QFETCH(QByteArray, magic);
    QFETCH(bool, similar);
    const QByteArray patch = makePatch(oldData, newData, segmentSize);
    QVERIFY(!patch.isEmpty());
    QCOMPARE(magicOf(patch), magic);
    // For "small, edited" the new file is 201500 bytes, so the patch must stay under 20150.
    if (similar)
        QVERIFY2(patch.size() * 10 < newData.size(), qPrintable(QString::number(patch.size())));

    const QString error = ZstdPatch::apply(path("old"), path("patch"), path("out"));
    QVERIFY2(error.isNull(), qPrintable(error));
    QCOMPARE(TestFiles::readFile(path("out")), newData);
    QCOMPARE(QFileInfo(path("out")).size(), newData.size());
    // Output is created with owner read and write only, with no group or other bits.
    QCOMPARE(QFile::permissions(path("out")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // The inputs stay as they were.
    QCOMPARE(TestFiles::readFile(path("old")), oldData);
    // The patch file must be read only, never rewritten in place.
    QCOMPARE(TestFiles::readFile(path("patch")), patch);

    // The MD5 taken while writing is the MD5 of what was written, also without the flush.
    QString md5;
    const QString again = ZstdPatch::apply(path("old"), path("patch"), path("out2"), &md5, false);
    QVERIFY2(again.isNull(), qPrintable(again));
    QCOMPARE(TestFiles::readFile(path("out2")), newData);
    // Compared with the lowercase hex that toHex gives, so apply must report lowercase hex too.
    QCOMPARE(md5, QString::fromLatin1(QCryptographicHash::hash(newData, QCryptographicHash::Md5).toHex()));
}

// The eight general damages run against both forms (16 rows). The five table damages only make
// sense with smallSegment, where the patch has a segment table.
void TestZstdPatch::damagedPatchFails_data()
{
    QTest::addColumn<quint64>("segmentSize");
    QTest::addColumn<QString>("damage");
    for (const quint64 segmentSize : { ZstdPatch::maxSegmentSize, smallSegment }) {
        const char* kind = segmentSize == smallSegment ? "segments" : "plain";
        for (const char* damage : { "empty", "garbage", "first half", "one byte short", "one byte more",
                                    "flipped byte in the middle", "flipped byte near the end", "flipped first byte" })
            QTest::addRow("%s, %s", kind, damage) << segmentSize << QString::fromLatin1(damage);
    }
    for (const char* damage : { "segment count", "old offset out of range", "new length too large",
                                "frame size off", "header size" })
        QTest::addRow("segments, %s", damage) << smallSegment << QString::fromLatin1(damage);
}

void TestZstdPatch::damagedPatchFails()
{
    QFETCH(quint64, segmentSize);
    QFETCH(QString, damage);
    const QByteArray oldData = TestFiles::pattern(300000, 5);
    // 300000 bytes at 64 KiB make five segments, so the table has five entries.
    QByteArray patch = makePatch(oldData, edited(oldData, 13), segmentSize);
    QVERIFY(!patch.isEmpty());
    // Little-endian numbers of the segment table: count at 12, the first entry from 16.
    const auto setLe64 = [&patch](int at, quint64 value) {
        for (int i = 0; i < 8; ++i)
            patch[at + i] = char(value >> (8 * i));
    };
    if (damage == "empty")
        patch.clear();
    else if (damage == "garbage")
        patch = TestFiles::pattern(patch.size(), 6);
    else if (damage == "first half")
        patch.truncate(patch.size() / 2);
    else if (damage == "one byte short")
        patch.chop(1);
    else if (damage == "one byte more")
        patch.append('\0');
    else if (damage == "flipped byte in the middle")
        patch[patch.size() / 2] = char(patch.at(patch.size() / 2) ^ 0x55);
    else if (damage == "flipped byte near the end")
        patch[patch.size() - 6] = char(patch.at(patch.size() - 6) ^ 0x01);
    else if (damage == "flipped first byte")
        patch[0] = char(patch.at(0) ^ 0x01);
    else if (damage == "segment count")
        patch[12] = char(patch.at(12) + 1);
    else if (damage == "old offset out of range")
        setLe64(16, quint64(oldData.size()) + 1);
    else if (damage == "new length too large")
        setLe64(16 + 16, ZstdPatch::maxSegmentSize + 1);
    else if (damage == "frame size off")
        setLe64(16 + 24, 3);
    else if (damage == "header size")
        patch[4] = char(patch.at(4) + 32);
    QVERIFY(TestFiles::writeFile(path("patch"), patch));

    const QString error = ZstdPatch::apply(path("old"), path("patch"), path("out"));
    QVERIFY(!error.isNull());
    // The error must name the patch, so the caller can tell a bad patch apart from a bad old file.
    QVERIFY2(error.contains("patch"), qPrintable(error));
    QVERIFY(!QFileInfo::exists(path("out")));

    // Hashing as the updater does: the segments after a failed one wait for their turn at the
    // hash, and must give up instead of waiting for ever.
    QString md5;
    const QString hashed = ZstdPatch::apply(path("old"), path("patch"), path("out"), &md5, false);
    QVERIFY(!hashed.isNull());
    // Null, not merely empty: no MD5 may be reported for a file that was not written.
    QVERIFY(md5.isNull());
    QVERIFY(!QFileInfo::exists(path("out")));
}

void TestZstdPatch::wrongOldFileNeverGivesTheNewFile_data()
{
    QTest::addColumn<quint64>("segmentSize");
    QTest::addColumn<QByteArray>("wrongOld");
    const QByteArray other = TestFiles::pattern(300000, 8);
    for (const quint64 segmentSize : { ZstdPatch::maxSegmentSize, smallSegment }) {
        const char* kind = segmentSize == smallSegment ? "segments" : "plain";
        QTest::addRow("%s, other data", kind) << segmentSize << other;
        // Same seed as the real old data, but a third of its length.
        QTest::addRow("%s, shorter", kind) << segmentSize << TestFiles::pattern(100000, 7);
        QTest::addRow("%s, empty", kind) << segmentSize << QByteArray();
    }
}

// Only one outcome is ruled out: an output equal to newData built from the wrong old file.
void TestZstdPatch::wrongOldFileNeverGivesTheNewFile()
{
    QFETCH(quint64, segmentSize);
    QFETCH(QByteArray, wrongOld);
    const QByteArray oldData = TestFiles::pattern(300000, 7);
    const QByteArray newData = edited(oldData, 14);
    // The patch comes from the right old file, which is then overwritten with the wrong one.
    QVERIFY(!makePatch(oldData, newData, segmentSize).isEmpty());
    QVERIFY(TestFiles::writeFile(path("old"), wrongOld));
    const QString error = ZstdPatch::apply(path("old"), path("patch"), path("out"));
    // Either refused, leaving nothing, or bytes that the caller's MD5 check then refuses.
    if (error.isNull())
        QVERIFY(TestFiles::readFile(path("out")) != newData);
    else
        QVERIFY(!QFileInfo::exists(path("out")));
}

void TestZstdPatch::existingOutputIsLeftAlone_data()
{
    QTest::addColumn<bool>("applying"); // else making
    QTest::addColumn<bool>("asDirectory");
    QTest::newRow("apply onto a file") << true << false;
    QTest::newRow("apply onto a directory") << true << true;
    QTest::newRow("make onto a file") << false << false;
    QTest::newRow("make onto a directory") << false << true;
}

// Both make and apply must refuse a target that already exists, name it in the error, and leave
// what was there untouched.
void TestZstdPatch::existingOutputIsLeftAlone()
{
    QFETCH(bool, applying);
    QFETCH(bool, asDirectory);
    const QByteArray oldData = TestFiles::pattern(100000, 9);
    QVERIFY(!makePatch(oldData, edited(oldData, 15), ZstdPatch::maxSegmentSize).isEmpty());
    const QString taken = path("taken");
    if (asDirectory)
        QVERIFY(QDir().mkpath(taken + "/inside"));
    else
        QVERIFY(TestFiles::writeFile(taken, "precious"));

    const QString error = applying ? ZstdPatch::apply(path("old"), path("patch"), taken)
                                   : ZstdPatch::make(path("old"), path("new"), taken);
    QVERIFY(!error.isNull());
    QVERIFY2(error.contains(taken), qPrintable(error));
    if (asDirectory)
        QVERIFY(QFileInfo(taken + "/inside").isDir());
    else
        QCOMPARE(TestFiles::readFile(taken), QByteArray("precious"));
}

void TestZstdPatch::unusableInputsFail_data()
{
    QTest::addColumn<QString>("problem");
    QTest::newRow("apply: old file missing") << "old missing";
    QTest::newRow("apply: old file is a directory") << "old directory";
    QTest::newRow("apply: patch missing") << "patch missing";
    QTest::newRow("apply: output directory missing") << "output directory missing";
    QTest::newRow("apply: output directory is a file") << "output directory is a file";
    QTest::newRow("make: new file missing") << "new missing";
    QTest::newRow("make: new file is a directory") << "new directory";
}

// Each row spoils one input of an otherwise good call. The target must not appear and the old file
// must stay intact.
void TestZstdPatch::unusableInputsFail()
{
    QFETCH(QString, problem);
    const QByteArray oldData = TestFiles::pattern(100000, 10);
    QVERIFY(!makePatch(oldData, edited(oldData, 16), ZstdPatch::maxSegmentSize).isEmpty());
    QString oldPath = path("old");
    QString newPath = path("new");
    QString patchPath = path("patch");
    QString outPath = path("out");
    if (problem == "old missing")
        oldPath = path("absent");
    if (problem == "old directory" || problem == "new directory") {
        QVERIFY(QDir().mkpath(path("dir")));
        (problem == "old directory" ? oldPath : newPath) = path("dir");
    }
    if (problem == "patch missing")
        patchPath = path("absent");
    if (problem == "output directory missing")
        outPath = path("absent/out");
    // "old" is a regular file, so a path beneath it has no usable directory.
    if (problem == "output directory is a file")
        outPath = path("old/out");
    if (problem == "new missing")
        newPath = path("absent");

    // Problems that start with "new" are make cases. They write to "patch2", so the patch made
    // above is not the target.
    const bool making = problem.startsWith("new");
    const QString target = making ? path("patch2") : outPath;
    const QString error = making ? ZstdPatch::make(oldPath, newPath, target)
                                 : ZstdPatch::apply(oldPath, patchPath, target);
    QVERIFY(!error.isNull());
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(TestFiles::readFile(path("old")), oldData);
}

void TestZstdPatch::oldFileChangingWhileApplied_data()
{
    QTest::addColumn<QString>("change");
    // Segment numbers are those passed to the callback, so 0 means before any segment is read.
    QTest::addColumn<quint64>("atSegment"); // 0: before anything is read, the mapping taken
    QTest::addColumn<bool>("fails");
    QTest::newRow("nothing happens: applied") << "none" << quint64(0) << false;
    QTest::newRow("truncated to nothing before reading") << "truncate 0" << quint64(0) << true;
    QTest::newRow("truncated to half before reading") << "truncate half" << quint64(0) << true;
    QTest::newRow("truncated to half midway") << "truncate half" << quint64(9) << true;
    QTest::newRow("truncated to a page less near the end") << "truncate page" << quint64(25) << true;
    QTest::newRow("grown midway") << "grow" << quint64(9) << true;
    QTest::newRow("replaced by an equal file midway") << "replace" << quint64(9) << true;
    QTest::newRow("rewritten in place midway") << "rewrite" << quint64(3) << true;
    QTest::newRow("stopped by its caller midway") << "stop" << quint64(9) << true;
}

void TestZstdPatch::oldFileChangingWhileApplied()
{
    QFETCH(QString, change);
    QFETCH(quint64, atSegment);
    QFETCH(bool, fails);
    // Thirty-two segments, so that a change can come between them.
    const QByteArray oldData = TestFiles::pattern(int(32 * smallSegment), 21);
    const QByteArray newData = edited(oldData, 22);
    QVERIFY(!makePatch(oldData, newData, smallSegment).isEmpty());
    const QString old = path("old");
    const QString out = path("out");

    // exchange lets only the first call at atSegment make the change, even if calls overlap, so a
    // change never happens twice.
    std::atomic<bool> changed { false };
    // Returns false only for "stop", or when the change itself failed. Otherwise apply goes on and
    // must notice the change by itself.
    const auto changeOnce = [&](quint64 segment) {
        if (segment != atSegment || changed.exchange(true))
            return true;
        const QByteArray name = QFile::encodeName(old);
        if (change == "truncate 0")
            return ::truncate(name.constData(), 0) == 0;
        if (change == "truncate half")
            return ::truncate(name.constData(), oldData.size() / 2) == 0;
        if (change == "truncate page")
            return ::truncate(name.constData(), oldData.size() - 4096) == 0;
        if (change == "grow") {
            QFile file(old);
            return file.open(QIODevice::Append) && file.write(TestFiles::pattern(100000, 23)) == 100000;
        }
        // Same bytes under a new file put in place by rename. This is expected to fail, so apply
        // must notice that the file was replaced, not only that its contents differ.
        if (change == "replace")
            return TestFiles::writeFile(path("equal"), oldData) && ::rename(QFile::encodeName(path("equal")).constData(), name.constData()) == 0;
        // Same size, different bytes, written through the same file at segment 3.
        if (change == "rewrite") {
            QFile file(old);
            return file.open(QIODevice::ReadWrite) && file.write(TestFiles::pattern(oldData.size(), 24)) == oldData.size();
        }
        return change != "stop";
    };
    QString md5;
    // Without the guard, a read of a truncated page would end this process with SIGBUS.
    const QString error = ZstdPatch::apply(old, path("patch"), out, &md5, false, changeOnce);
    if (!fails) {
        QVERIFY2(error.isNull(), qPrintable(error));
        QCOMPARE(TestFiles::readFile(out), newData);
        QCOMPARE(md5.toLatin1(), TestFiles::md5Hex(newData).toLatin1());
        return;
    }
    QVERIFY(changed.load());
    QVERIFY(!error.isNull());
    // A stop asked for by the caller need not name the old file.
    if (change != "stop")
        QVERIFY2(error.contains(old) && error.contains("changed"), qPrintable(error));
    // Nothing left behind, and no MD5 given for what was not made.
    QVERIFY(!QFileInfo::exists(out));
    QVERIFY(md5.isEmpty());
    // The next file of the run works as ever.
    QVERIFY(TestFiles::writeFile(old, oldData));
    QVERIFY2(ZstdPatch::apply(old, path("patch"), out).isNull(), "applying again");
    QCOMPARE(TestFiles::readFile(out), newData);
}

QTEST_GUILESS_MAIN(TestZstdPatch)
#include "tst_zstdpatch.moc"
