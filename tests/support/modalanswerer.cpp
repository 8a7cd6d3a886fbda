/*
 * A 10 ms timer polls the active modal widget. Each new message box is recorded once, then either
 * handed to a queued action or answered with the next queued button, falling back to its escape
 * button and then its first button.
 */
#include "support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>

ModalAnswerer::ModalAnswerer(QObject* parent)
    : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    timer.start(10);
}

void ModalAnswerer::answer(QMessageBox::StandardButton button)
{
    answers.append(button);
}

void ModalAnswerer::beforeNextAnswer(std::function<void()> action)
{
    actions.append(std::move(action));
}

QStringList ModalAnswerer::titles() const
{
    QStringList result;
    for (const Box& box : seen)
        result.append(box.title);
    return result;
}

void ModalAnswerer::poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box whose action is still queued or running is left alone until the action's lambda clears
    // waitingForAction.
    if (!box || !box->isVisible() || box == waitingForAction)
        return;
    // known holds guarded pointers, so a box still open on a later tick is answered again without
    // being recorded twice.
    if (!known.contains(box)) {
        known.append(box);
        QWidget* owner = box->parentWidget() ? box->parentWidget()->window() : nullptr;
        seen.append({ box->windowTitle(), box->text(), box->icon(), owner ? owner->objectName() : QString() });
        if (!actions.isEmpty()) {
            // Run from the box's own event loop, not from this timer: the action may open boxes of
            // its own, and a timer is not delivered again while its handler still runs.
            waitingForAction = box;
            QTimer::singleShot(0, this, [this, action = actions.takeFirst()] {
                action();
                waitingForAction = nullptr;
            });
            return;
        }
    }
    QAbstractButton* button = nullptr;
    if (!answers.isEmpty())
        button = box->button(answers.takeFirst());
    if (!button)
        button = box->escapeButton();
    if (!button && !box->buttons().isEmpty())
        button = box->buttons().first();
    if (button)
        button->click();
}
