#include "fileops/delta/filemapping.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mappings the handler guards. Only atomics: the handler may run on any thread at any moment.
// A slot is taken (busy), then filled, then published (start != 0); cleared in reverse order.
struct Slot {
    std::atomic<bool> busy { false };
    std::atomic<uintptr_t> start { 0 };
    std::atomic<size_t> length { 0 };
    std::atomic<bool> faulted { false };
};

constexpr int slotCount = 64; // a few rebuilds at a time, two mappings each
Slot guarded[slotCount];
uintptr_t pageSize = 4096; // set before the handler is installed
struct sigaction previousAction;

void onBusError(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& slot : guarded) {
        const uintptr_t start = slot.start.load();
        const size_t length = slot.length.load();
        if (start == 0 || address < start || address - start >= length)
            continue;
        // Whatever the file lost from this page on is gone for good: zeros from here to the end
        // of the mapping, so that the read goes on and later pages do not fault one by one.
        const uintptr_t page = address & ~(pageSize - 1);
        const int savedErrno = errno;
        void* zeros = ::mmap(reinterpret_cast<void*>(page), start + length - page, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = savedErrno;
        if (zeros == MAP_FAILED)
            break; // cannot repair it: fail as without this handler
        slot.faulted.store(true);
        return;
    }
    // Not ours: whoever handled the signal before, or the default end of the process, as ever.
    if ((previousAction.sa_flags & SA_SIGINFO) && previousAction.sa_sigaction) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    ::sigaction(SIGBUS, &previousAction, nullptr); // the faulting read repeats and ends the process
}

void installHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        pageSize = uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previousAction);
    });
}

int watch(void* address, size_t length)
{
    installHandler();
    for (int i = 0; i < slotCount; ++i) {
        bool free = false;
        if (!guarded[i].busy.compare_exchange_strong(free, true))
            continue;
        guarded[i].faulted.store(false);
        guarded[i].length.store(length);
        guarded[i].start.store(reinterpret_cast<uintptr_t>(address));
        return i;
    }
    return -1; // all taken: mapped unguarded, as before there was a guard
}

void unwatch(int slot)
{
    guarded[slot].start.store(0);
    guarded[slot].length.store(0);
    guarded[slot].busy.store(false);
}

qint64 modifiedNsOf(const struct stat& info)
{
    return qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

}

FileMapping::~FileMapping()
{
    // Unwatched before it is unmapped: the handler never touches an address that is no longer ours.
    if (slot >= 0)
        unwatch(slot);
    if (mapped)
        ::munmap(mapped, length);
    if (fd >= 0)
        ::close(fd);
}

QString FileMapping::open(const QString& path)
{
    this->path = path;
    fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tr("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return tr("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return tr("%1 is not a regular file").arg(path);
    device = info.st_dev;
    inode = info.st_ino;
    fileSize = info.st_size;
    modifiedNs = modifiedNsOf(info);
    length = size_t(info.st_size);
    if (length == 0)
        return QString();
    void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
        return tr("cannot map %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    mapped = address;
    slot = watch(mapped, length);
    return QString();
}

bool FileMapping::damaged() const
{
    return slot >= 0 && guarded[slot].faulted.load();
}

bool FileMapping::unchanged() const
{
    if (fd < 0)
        return false;
    struct stat now;
    struct stat named;
    return ::fstat(fd, &now) == 0 && now.st_size == fileSize && modifiedNsOf(now) == modifiedNs
           && ::stat(QFile::encodeName(path).constData(), &named) == 0 && named.st_dev == device
           && named.st_ino == inode;
}
