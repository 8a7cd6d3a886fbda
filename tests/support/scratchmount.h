#ifndef SCRATCHMOUNT_H
#define SCRATCHMOUNT_H

#include <QString>
#include <QtGlobal>

// A directory made full or read-only for a test, the way users meet it: a small tmpfs mounted on
// it, or the directory bind-mounted on itself read-only. Needs root (tests run as root; there
// chmod does not stop writes). Unmounted when the object goes.
class ScratchMount
{
public:
    ScratchMount() = default;
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // Why mounts cannot be made here; empty when they can.
    static QString unavailableReason();

    // A tmpfs of at most bytes on the existing directory dir, writable by everybody as /tmp is.
    bool mountTmpfs(const QString& dir, qint64 bytes);
    // The existing directory dir, read-only from now on (what is in it stays).
    bool makeReadOnly(const QString& dir);
    bool unmount();

private:
    QString mounted;
};

#endif
