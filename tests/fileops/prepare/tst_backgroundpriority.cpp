#include <QtTest>

#include "fileops/prepare/backgroundfilewriter.h"
#include "fileops/prepare/backgroundpriority.h"

#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

class TestBackgroundPriority : public QObject
{
    Q_OBJECT
private slots:
    void idleUntilHurried();
    void hurriedBeforeItStarts();
    void resetForANewRun();
    void anyUserCanRaiseItAgain_data();
    void anyUserCanRaiseItAgain();
};

namespace {

// A worker that enters, reports its thread and its policy, and leaves when told.
struct Worker {
    BackgroundPriority& priority;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<pid_t> tid { 0 };
    int policyAfterLeave = -1;
    std::thread thread;

    explicit Worker(BackgroundPriority& priority)
        : priority(priority)
    {
        std::shared_future<void> go = release.get_future().share();
        thread = std::thread([this, go] {
            this->priority.enter();
            tid.store(::gettid());
            entered.set_value();
            go.wait();
            this->priority.leave();
            policyAfterLeave = ::sched_getscheduler(0);
        });
        entered.get_future().wait();
    }
    ~Worker()
    {
        if (thread.joinable()) {
            release.set_value();
            thread.join();
        }
    }
    int policy() const { return ::sched_getscheduler(tid.load()); }
    void finish()
    {
        release.set_value();
        thread.join();
    }
};

QSet<pid_t> threadsOfThisProcess()
{
    QSet<pid_t> threads;
    const QStringList entries = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        threads.insert(pid_t(entry.toInt()));
    return threads;
}

// What an updater started by this user sees: the policy the work is lowered to, the policies of
// the worker and of the writer thread it starts while it unpacks, the same after hurry(), and
// whether the worker could still be raised by itself afterwards. One line of text.
QByteArray policiesOfTheWork()
{
    BackgroundPriority priority;
    QTemporaryFile file;
    if (!file.open())
        return "no file";
    // The policy is decided on a thread of its own, which may still be exiting when wait() returns:
    // decided first, so that it is among the threads already there, never taken for the writer.
    (void)BackgroundPriority::backgroundPolicy();
    const QSet<pid_t> before = threadsOfThisProcess();
    QByteArray line;
    std::thread worker([&] {
        priority.enter();
        {
            BackgroundFileWriter writer(file);
            QSet<pid_t> started = threadsOfThisProcess() - before;
            started.remove(::gettid());
            if (started.size() != 1) {
                line = "writer thread not found";
                priority.leave();
                return;
            }
            const pid_t writerThread = *started.begin();
            // The fifth chunk is free only once the writer has written the first: it has entered.
            for (int i = 0; i < 5; ++i) {
                std::memset(writer.nextChunk(), 'x', 100);
                writer.submit(100);
            }
            line += QByteArray("background=") + QByteArray::number(BackgroundPriority::backgroundPolicy());
            line += " worker=" + QByteArray::number(::sched_getscheduler(0));
            line += " writer=" + QByteArray::number(::sched_getscheduler(writerThread));
            priority.hurry();
            line += " hurried-worker=" + QByteArray::number(::sched_getscheduler(0));
            line += " hurried-writer=" + QByteArray::number(::sched_getscheduler(writerThread));
            line += writer.finish() ? " written" : " not written";
        }
        priority.leave();
        line += " after=" + QByteArray::number(::sched_getscheduler(0));
    });
    worker.join();
    return line;
}

QByteArray expectedLine(int background)
{
    return QByteArray("background=") + QByteArray::number(background) + " worker=" + QByteArray::number(background)
        + " writer=" + QByteArray::number(background) + " hurried-worker=" + QByteArray::number(SCHED_OTHER)
        + " hurried-writer=" + QByteArray::number(SCHED_OTHER) + " written after=" + QByteArray::number(SCHED_OTHER);
}

// Runs check in a child process that has become user 65534 (nobody), without capabilities, with
// the given RLIMIT_NICE; returns what check returned, or why it could not run.
QByteArray asOrdinaryUser(rlim_t niceLimit, QByteArray (*check)())
{
    int channel[2];
    if (::pipe(channel) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child < 0)
        return "no fork";
    if (child == 0) {
        ::close(channel[0]);
        const rlimit limit { niceLimit, niceLimit };
        QByteArray line;
        if (::setrlimit(RLIMIT_NICE, &limit) != 0)
            line = "cannot set RLIMIT_NICE: " + QByteArray(std::strerror(errno));
        else if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0
            || ::setuid(65534) != 0 || ::getuid() != 65534) {
            line = "could not become an ordinary user: " + QByteArray(std::strerror(errno));
        } else {
            ::prctl(PR_SET_DUMPABLE, 1); // lets it read its own /proc/self/task again
            line = check();
        }
        const ssize_t written = ::write(channel[1], line.constData(), size_t(line.size()));
        ::_exit(written == line.size() ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray result;
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

}

void TestBackgroundPriority::idleUntilHurried()
{
    BackgroundPriority priority;
    Worker worker(priority);
    QCOMPARE(worker.policy(), BackgroundPriority::backgroundPolicy());
    // The run now waits for it: raised while it works.
    priority.hurry();
    QCOMPARE(worker.policy(), SCHED_OTHER);
    worker.finish();
    // The pool's thread is left at normal priority for whatever it does next.
    QCOMPARE(worker.policyAfterLeave, SCHED_OTHER);
}

void TestBackgroundPriority::hurriedBeforeItStarts()
{
    BackgroundPriority priority;
    priority.hurry();
    Worker worker(priority);
    QCOMPARE(worker.policy(), SCHED_OTHER);
}

void TestBackgroundPriority::resetForANewRun()
{
    BackgroundPriority priority;
    priority.hurry();
    priority.reset();
    QVERIFY(!priority.isHurried());
    Worker worker(priority);
    QCOMPARE(worker.policy(), BackgroundPriority::backgroundPolicy());
}

void TestBackgroundPriority::anyUserCanRaiseItAgain_data()
{
    QTest::addColumn<bool>("ordinaryUser");
    QTest::addColumn<int>("niceLimit");
    QTest::addColumn<int>("background");
    // Idle is left only with CAP_SYS_NICE or an RLIMIT_NICE of 20 - nice (nice 0 here): elsewhere
    // the work runs at batch priority, which a thread may leave for normal at the same nice value.
    QTest::newRow("root: idle") << false << 0 << SCHED_IDLE;
    QTest::newRow("ordinary user, RLIMIT_NICE 0 (the default): batch") << true << 0 << SCHED_BATCH;
    QTest::newRow("ordinary user, RLIMIT_NICE 19: batch") << true << 19 << SCHED_BATCH;
    QTest::newRow("ordinary user, RLIMIT_NICE 20: idle") << true << 20 << SCHED_IDLE;
}

void TestBackgroundPriority::anyUserCanRaiseItAgain()
{
    QFETCH(bool, ordinaryUser);
    QFETCH(int, niceLimit);
    QFETCH(int, background);
    if (::geteuid() != 0)
        QSKIP("Needs root, to play root and an ordinary user (a child process becomes user nobody)");
    if (::getpriority(PRIO_PROCESS, 0) != 0)
        QSKIP("Needs nice value 0: the limits of the table are for it");
    const QByteArray line = ordinaryUser ? asOrdinaryUser(rlim_t(niceLimit), policiesOfTheWork) : policiesOfTheWork();
    // Raising the hard limit takes CAP_SYS_RESOURCE, which a container's root may lack.
    if (line.startsWith("cannot set RLIMIT_NICE"))
        QSKIP(line.constData());
    QCOMPARE(line, expectedLine(background));
}

QTEST_GUILESS_MAIN(TestBackgroundPriority)
#include "tst_backgroundpriority.moc"
