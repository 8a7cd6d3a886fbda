#ifndef SCRATCHMOUNT_H
#define SCRATCHMOUNT_H

#include <QString>

// A mount made for one test on an existing directory, and taken away again by the destructor:
// a small tmpfs (a full temporary directory, another file system), or the directory bound onto
// itself read-only (an installation on a read-only file system). Needs root.
class ScratchMount
{
public:
    ScratchMount() = default;
    ~ScratchMount();

    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    // Why the tests cannot mount here, or an empty string when they can.
    static QString unavailableReason();
    // The rows of a _data() table for a destination that cannot take a file: the columns "fault"
    // (as mountFault() takes it) and "reason" (the system's words that the failure must carry).
    static void addFullOrReadOnlyRows();

    // A tmpfs of sizeBytes on dir (rounded up by the kernel to whole pages), open to every user.
    bool mountTmpfs(const QString& dir, quint64 sizeBytes);
    // dir bound onto itself and made read-only.
    bool mountReadOnly(const QString& dir);
    // dir made full (a tmpfs of fullSizeBytes) for fault "full", read-only for fault "readonly".
    bool mountFault(const QString& fault, const QString& dir, quint64 fullSizeBytes);
    bool unmount();

    QString errors() const { return errorText; }

private:
    bool run(const QStringList& arguments);

    QString mountPoint;
    QString errorText;
};

#endif
