#ifndef MODALANSWERER_H
#define MODALANSWERER_H

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

// Answers the modal message boxes that the code under test opens (they would block an offscreen
// test for ever) and records what they said. Answers are used in order; when none is left a box
// is closed with its escape button, or its first button.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QString parentName; // object name of the box's parent window; empty without parent
    };

    explicit ModalAnswerer(QObject* parent = nullptr);

    void answer(QMessageBox::StandardButton button);
    // Runs before the next box is answered, while it is still open, from its event loop.
    void beforeNextAnswer(std::function<void()> action);

    QList<Box> boxes() const { return seen; }
    int count() const { return seen.size(); }
    QStringList titles() const;

private:
    void poll();

    QTimer timer;
    QList<QMessageBox::StandardButton> answers;
    QList<std::function<void()>> actions;
    QList<Box> seen;
    QList<QPointer<QMessageBox>> known;     // boxes recorded so far
    QPointer<QMessageBox> waitingForAction; // answered once its action has run
};

#endif
