#include "fileops/rollbackdata.h"
#include "fileops/rollbackdatalist.h"
#include "support/testfiles.h"
#include "tasks/fastfileoptaskspecification.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates the target directory and journals it; fails when the name is taken.
class MakeDirOp : public FastFileOpTaskSpecification
{
public:
    using FastFileOpTaskSpecification::FastFileOpTaskSpecification;

    bool doOp() override
    {
        ++ops;
        if (!QDir().mkdir(targetPath)) {
            emit message(QStringLiteral("Could not create %1").arg(targetPath));
            return false;
        }
        addRollbackOp(RollbackData(RollbackData::CreateDir, targetPath));
        return true;
    }
    int ops = 0;
};

}

class TestFastFileOpTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void successEndsInsideExecute_data();
    void successEndsInsideExecute();
    void failureCancelsInsideExecute();
    void journalledChangeCanBeUndone();
};

void TestFastFileOpTaskSpecification::successEndsInsideExecute_data()
{
    QTest::addColumn<bool>("withJournal");
    QTest::newRow("with journal") << true;
    QTest::newRow("null journal") << false;
}

void TestFastFileOpTaskSpecification::successEndsInsideExecute()
{
    QFETCH(bool, withJournal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("new");
    RollbackDataList journal;
    MakeDirOp task(target, withJournal ? &journal : nullptr, nullptr, 0.3);
    QCOMPARE(task.getTargetPath(), target);
    QStringList order;
    connect(&task, &TaskSpecification::updateProgress, this,
            [&](qreal v) { order << QStringLiteral("progress %1").arg(v); });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });
    task.execute();
    QCOMPARE(order, QStringList({"progress 0.3", "finished"}));
    QCOMPARE(task.getState(), TaskSpecification::Finished);
    QCOMPARE(task.ops, 1);
    QVERIFY(QFileInfo(target).isDir());
    if (withJournal) {
        QCOMPARE(journal.size(), 1);
        QCOMPARE(journal.entries().at(0).getOperation(), RollbackData::CreateDir);
        QCOMPARE(journal.entries().at(0).getFileName(), target);
    } else {
        QVERIFY(journal.isEmpty());
    }
}

void TestFastFileOpTaskSpecification::failureCancelsInsideExecute()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("taken");
    QVERIFY(TestFiles::writeFile(target, "x")); // a file where the directory must go
    RollbackDataList journal;
    MakeDirOp task(target, &journal, nullptr, 0.3);
    QStringList order;
    connect(&task, &TaskSpecification::message, this, [&](const QString& t) { order << t; });
    connect(&task, &TaskSpecification::finished, this, [&] { order << "finished"; });
    connect(&task, &TaskSpecification::canceled, this, [&] { order << "canceled"; });
    QSignalSpy progressSpy(&task, &TaskSpecification::updateProgress);
    task.execute();
    QCOMPARE(order, QStringList({"Could not create " + target, "canceled"}));
    QCOMPARE(task.getState(), TaskSpecification::ErrorCanceled);
    QCOMPARE(progressSpy.count(), 0);
    QVERIFY(journal.isEmpty());
}

void TestFastFileOpTaskSpecification::journalledChangeCanBeUndone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    RollbackDataList journal;
    MakeDirOp outer(dir.filePath("a"), &journal, nullptr, 0.5);
    MakeDirOp inner(dir.filePath("a/b"), &journal, nullptr, 0.5);
    outer.execute();
    inner.execute();
    QCOMPARE(journal.size(), 2);
    QVERIFY(journal.rollback(nullptr));
    QVERIFY(!QFileInfo::exists(dir.filePath("a")));
}

QTEST_GUILESS_MAIN(TestFastFileOpTaskSpecification)
#include "tst_fastfileoptaskspecification.moc"

