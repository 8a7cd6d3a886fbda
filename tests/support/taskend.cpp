#include "support/taskend.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

#include "support/spytexts.h"

// The spies exist before execute(), so signals emitted synchronously inside execute() are caught
// too. The loop then polls every 10 ms through the event loop until a canceled or finished signal
// arrives or the deadline passes. A timeout shows as zero cancellations and zero finishes.
TaskEnd TaskEnd::of(TaskSpecification& task, int timeoutMs)
{
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    QDeadlineTimer deadline(timeoutMs);
    while (canceled.isEmpty() && finished.isEmpty() && !deadline.hasExpired())
        QTest::qWait(10);
    TaskEnd end;
    end.cancellations = int(canceled.count());
    end.finishes = int(finished.count());
    end.state = task.getState();
    end.messages = texts(messages);
    return end;
}
