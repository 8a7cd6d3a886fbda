/*
 * Implements the FUSE callbacks of a pass-through file system over a live directory, reached by
 * paths relative to liveFd, and feeds a DurableState model with each data change, file sync and
 * directory sync. Each fsync and fsyncdir counts as a durable point, which can be logged. Once the
 * cut flag is set, by a command or by reaching a point count, almost every later call fails with
 * EIO. A control file at controlPath stands outside the tree: reading it gives the point count and
 * power state, and writing it takes "cut" or "cut-after N". Removed directories the model knows
 * are parked, and the model's anchors are hidden from link counts.
 */
#include "powercutfs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// File handles are the live tree's descriptors; this one marks the control file.
constexpr uint64_t controlHandle = ~uint64_t(0);

// fd is the descriptor handed to the model on fsyncdir; dir reads from a dup of it, because
// closedir closes its own descriptor.
struct DirHandle
{
    DIR* dir;
    int fd;
};

// The pointer travels in fi->fh as an integer; this is only meaningful for handles made by
// opendir.
DirHandle* dirHandle(fuse_file_info* fi)
{
    return reinterpret_cast<DirHandle*>(uintptr_t(fi->fh));
}

// Turns the errno of the last failed call into FUSE's negative error code, so it must run before
// anything else can change errno.
int fail()
{
    return -errno;
}

// Like a disk's own file system, a new name belongs to whoever made it, not to this program: a
// user's program must be able to write what it just created. Only root can give it away.
int ownedByCaller(int dirFd, const char* path)
{
    const fuse_context* caller = fuse_get_context();
    // When this process is not root, or the caller is root already, the new name keeps its current
    // owner and 0 is returned.
    if (::geteuid() != 0 || caller->uid == 0)
        return 0;
    // With AT_SYMLINK_NOFOLLOW, a new symbolic link changes owner itself, not its target.
    if (::fchownat(dirFd, path, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    return fail();
}

}

PowerCutFs::PowerCutFs(int liveDirFd, const std::string& storeDir, int logFd)
    : liveFd(liveDirFd)
    , logFd(logFd)
    , state(liveDirFd, storeDir)
{
}

// Each static callback finds the instance through the private data passed to fuse_new, which init
// hands back.
PowerCutFs& PowerCutFs::self()
{
    return *static_cast<PowerCutFs*>(fuse_get_context()->private_data);
}

// Turns a mount path into one relative to liveFd: "/a/b" becomes "a/b", and "/" becomes "."
// because an empty name cannot be opened.
const char* PowerCutFs::relative(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

// Only an exact match counts; a null path, as for a removed open file, never does.
bool PowerCutFs::isControl(const char* path)
{
    return path && std::strcmp(path, controlPath) == 0;
}

// The root's attributes stay readable: the kernel checks them on the way to the control file.
#define POWER_OR_EIO(path)                                                                                            \
    do {                                                                                                              \
        if (self().cut && !isControl(path))                                                                           \
            return -EIO;                                                                                              \
    } while (false)

// Points are numbered from 1. With cut-after 3, the third sync still succeeds and is logged, and
// the next call sees the power off.
void PowerCutFs::durablePoint(const char* kind, const char* path)
{
    ++points;
    if (logFd >= 0)
        dprintf(logFd, "%lld %s %s\n", points, kind, path ? path : "(unnamed)");
    if (cutAfter >= 0 && points >= cutAfter)
        cut = true;
}

// For example, "points 3\npower off\n".
std::string PowerCutFs::status() const
{
    return "points " + std::to_string(points) + "\npower " + (cut ? "off" : "on") + "\n";
}

// Trailing newlines and spaces are dropped, so a line written with a newline still matches.
int PowerCutFs::command(const std::string& text)
{
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (line == "cut") {
        cut = true;
        return 0;
    }
    const std::string prefix = "cut-after ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
        char* end = nullptr;
        // The rest of the line must be a non-negative decimal, so "cut-after 5x" and "cut-after
        // -1" give EINVAL. A count already reached cuts at once, so cut-after 0 cuts immediately.
        const long long n = std::strtoll(line.c_str() + prefix.size(), &end, 10);
        if (end && *end == '\0' && n >= 0) {
            cutAfter = n;
            if (points >= n)
                cut = true;
            return 0;
        }
    }
    return -EINVAL;
}

// Uses the open descriptor when there is one, because the path may no longer name that file. The
// store's anchor is taken off the link count.
int PowerCutFs::statAt(const char* path, struct stat* st, fuse_file_info* fi)
{
    const int rc = fi ? ::fstat(int(fi->fh), st) : ::fstatat(liveFd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return fail();
    st->st_nlink -= state.hiddenLinks(*st);
    return 0;
}

// Tells the model about the target before the change, so the durable content can be copied aside
// while it is still intact. A failed stat stops the change.
int PowerCutFs::changeData(const char* path, fuse_file_info* fi)
{
    struct stat st;
    const int rc = fi ? ::fstat(int(fi->fh), &st) : ::fstatat(liveFd, relative(path), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return fail();
    state.beforeDataChange(st);
    return 0;
}

void* PowerCutFs::init(fuse_conn_info*, fuse_config* cfg)
{
    // use_ino and readdir_ino pass the live inode numbers through, the same numbers the model is
    // keyed on.
    cfg->use_ino = 1;
    cfg->readdir_ino = 1;
    // Paths also for calls on open files, for the durable points' log; a removed file's is null.
    cfg->nullpath_ok = 0;
    // hard_remove removes a name at once instead of renaming an open file to a hidden name, which
    // would otherwise appear in synced listings.
    cfg->hard_remove = 1;
    // Nothing cached in the kernel: after the cut every look-up must reach us and fail.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int PowerCutFs::getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (isControl(path)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_ino = 1; // never a live file's number on ext4 and the like
        return 0;
    }
    if (!path || std::strcmp(path, "/") != 0)
        POWER_OR_EIO(path);
    return self().statAt(path, st, fi);
}

int PowerCutFs::readlink(const char* path, char* buffer, size_t size)
{
    POWER_OR_EIO(path);
    // readlinkat does not add a terminating null, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlinkat(self().liveFd, relative(path), buffer, size - 1);
    if (n < 0)
        return fail();
    buffer[n] = '\0';
    return 0;
}

int PowerCutFs::mknod(const char* path, mode_t mode, dev_t rdev)
{
    POWER_OR_EIO(path);
    if (::mknodat(self().liveFd, relative(path), mode, rdev) != 0)
        return fail();
    return ownedByCaller(self().liveFd, relative(path));
}

int PowerCutFs::mkdir(const char* path, mode_t mode)
{
    POWER_OR_EIO(path);
    if (::mkdirat(self().liveFd, relative(path), mode) != 0)
        return fail();
    return ownedByCaller(self().liveFd, relative(path));
}

int PowerCutFs::unlink(const char* path)
{
    // The control file cannot be removed.
    if (isControl(path))
        return -EPERM;
    POWER_OR_EIO(path);
    // A file the durable state knows keeps its inode through the store's link.
    return ::unlinkat(self().liveFd, relative(path), 0) == 0 ? 0 : fail();
}

int PowerCutFs::rmdir(const char* path)
{
    POWER_OR_EIO(path);
    PowerCutFs& fs = self();
    struct stat st;
    if (::fstatat(fs.liveFd, relative(path), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail();
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    // A known directory is parked instead, keeping its inode alive; parkDirectory answers
    // ENOTEMPTY for a non-empty one, as rmdir would.
    if (fs.state.knowsDirectory(st.st_ino))
        return fs.state.parkDirectory(fs.liveFd, relative(path), st.st_ino);
    return ::unlinkat(fs.liveFd, relative(path), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int PowerCutFs::symlink(const char* target, const char* path)
{
    POWER_OR_EIO(path);
    if (::symlinkat(target, self().liveFd, relative(path)) != 0)
        return fail();
    return ownedByCaller(self().liveFd, relative(path));
}

int PowerCutFs::rename(const char* from, const char* to, unsigned int flags)
{
    if (isControl(from) || isControl(to))
        return -EPERM;
    POWER_OR_EIO(from);
    PowerCutFs& fs = self();
    struct stat source, target;
    // An empty directory replaced by another one is parked, like one that is removed.
    if (!(flags & (RENAME_EXCHANGE | RENAME_NOREPLACE))
        && ::fstatat(fs.liveFd, relative(from), &source, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(source.st_mode)
        && ::fstatat(fs.liveFd, relative(to), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(target.st_mode)
        && source.st_ino != target.st_ino && fs.state.knowsDirectory(target.st_ino)) {
        // Parking the target first frees its name, so renameat2 then moves the source there
        // without replacing anything. If parking fails, for example because the target is not
        // empty, the rename fails with that error.
        const int parked = fs.state.parkDirectory(fs.liveFd, relative(to), target.st_ino);
        if (parked != 0)
            return parked;
    }
    return ::renameat2(fs.liveFd, relative(from), fs.liveFd, relative(to), flags) == 0 ? 0 : fail();
}

int PowerCutFs::link(const char* from, const char* to)
{
    POWER_OR_EIO(from);
    return ::linkat(self().liveFd, relative(from), self().liveFd, relative(to), 0) == 0 ? 0 : fail();
}

int PowerCutFs::chmod(const char* path, mode_t mode, fuse_file_info* fi)
{
    // Attribute changes to the control file are accepted and ignored.
    if (isControl(path))
        return 0;
    POWER_OR_EIO(path);
    const int rc = fi ? ::fchmod(int(fi->fh), mode) : ::fchmodat(self().liveFd, relative(path), mode, 0);
    return rc == 0 ? 0 : fail();
}

int PowerCutFs::chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    if (isControl(path))
        return 0;
    POWER_OR_EIO(path);
    const int rc = fi ? ::fchown(int(fi->fh), uid, gid)
                      : ::fchownat(self().liveFd, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int PowerCutFs::truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (isControl(path))
        return 0;
    POWER_OR_EIO(path);
    PowerCutFs& fs = self();
    // The model sees the change before the file is cut. Without a handle, the file is opened
    // separately just for the truncate.
    if (const int rc = fs.changeData(path, fi))
        return rc;
    if (fi)
        return ::ftruncate(int(fi->fh), size) == 0 ? 0 : fail();
    const int fd = ::openat(fs.liveFd, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail();
    const int rc = ::ftruncate(fd, size) == 0 ? 0 : fail();
    ::close(fd);
    return rc;
}

int PowerCutFs::open(const char* path, fuse_file_info* fi)
{
    if (isControl(path)) {
        fi->fh = controlHandle;
        fi->direct_io = 1; // its size is not known in advance
        return 0;
    }
    POWER_OR_EIO(path);
    PowerCutFs& fs = self();
    // O_TRUNC changes the data, so the model is told before the open truncates.
    if (fi->flags & O_TRUNC)
        if (const int rc = fs.changeData(path, nullptr))
            return rc;
    // The caller's open flags are used as they are, and the live descriptor becomes the FUSE
    // handle.
    const int fd = ::openat(fs.liveFd, relative(path), fi->flags | O_CLOEXEC);
    if (fd < 0)
        return fail();
    fi->fh = uint64_t(fd);
    return 0;
}

int PowerCutFs::create(const char* path, mode_t mode, fuse_file_info* fi)
{
    POWER_OR_EIO(path);
    // Exclusively first: only a file made here is given to the caller, never one that was there.
    int fd = ::openat(self().liveFd, relative(path), fi->flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const bool made = fd >= 0;
    // Without O_EXCL, an existing file is opened instead, without O_CREAT, and its owner is left
    // alone.
    if (fd < 0 && errno == EEXIST && (fi->flags & O_EXCL) == 0)
        fd = ::openat(self().liveFd, relative(path), (fi->flags & ~O_CREAT) | O_CLOEXEC);
    if (fd < 0)
        return fail();
    const int owned = made ? ownedByCaller(self().liveFd, relative(path)) : 0;
    if (owned != 0) {
        ::close(fd);
        return owned;
    }
    fi->fh = uint64_t(fd);
    return 0;
}

int PowerCutFs::read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == controlHandle) {
        const std::string text = self().status();
        // An offset at or past the end of the status text gives 0, which is end of file.
        if (offset >= off_t(text.size()))
            return 0;
        const size_t n = std::min(size, text.size() - size_t(offset));
        std::memcpy(buffer, text.data() + offset, n);
        return int(n);
    }
    POWER_OR_EIO(path);
    const ssize_t n = ::pread(int(fi->fh), buffer, size, offset);
    return n >= 0 ? int(n) : fail();
}

int PowerCutFs::write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == controlHandle) {
        const int rc = self().command(std::string(buffer, size));
        // A command that is taken reports the whole buffer as written; an unknown one fails with
        // EINVAL.
        return rc == 0 ? int(size) : rc;
    }
    POWER_OR_EIO(path);
    // Every write first tells the model, which copies the durable content aside only on the first
    // write after a sync.
    if (const int rc = self().changeData(path, fi))
        return rc;
    const ssize_t n = ::pwrite(int(fi->fh), buffer, size, offset);
    return n >= 0 ? int(n) : fail();
}

int PowerCutFs::statfs(const char* path, struct statvfs* st)
{
    POWER_OR_EIO(path);
    return ::fstatvfs(self().liveFd, st) == 0 ? 0 : fail();
}

int PowerCutFs::flush(const char* path, fuse_file_info* fi)
{
    if (fi->fh == controlHandle)
        return 0;
    // Writes already went to the live descriptor; only the power check is left, so closing a file
    // after the cut reports EIO.
    POWER_OR_EIO(path);
    return 0;
}

// Runs even after the cut, so live descriptors are always closed; the control handle has none.
int PowerCutFs::release(const char*, fuse_file_info* fi)
{
    if (fi->fh != controlHandle)
        ::close(int(fi->fh));
    return 0;
}

int PowerCutFs::fsync(const char* path, int datasync, fuse_file_info* fi)
{
    if (fi->fh == controlHandle)
        return 0;
    POWER_OR_EIO(path);
    PowerCutFs& fs = self();
    // The model decides what is durable; syncing the live tree itself would only cost time.
    fs.state.fileSynced(int(fi->fh));
    // Counted after the model update, so a sync that reaches the cut count has already taken
    // effect.
    fs.durablePoint(datasync ? "fdatasync" : "fsync", path);
    return 0;
}

int PowerCutFs::opendir(const char* path, fuse_file_info* fi)
{
    POWER_OR_EIO(path);
    const int fd = ::openat(self().liveFd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail();
    // dup gives the DIR its own descriptor, so closedir closes that one and fd stays open for
    // fsyncdir.
    const int listFd = ::dup(fd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        const int rc = fail();
        if (listFd >= 0)
            ::close(listFd);
        ::close(fd);
        return rc;
    }
    fi->fh = uint64_t(uintptr_t(new DirHandle { dir, fd }));
    return 0;
}

int PowerCutFs::readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
                        fuse_readdir_flags)
{
    POWER_OR_EIO(path);
    DirHandle* handle = dirHandle(fi);
    // Offsets of 0 throughout: the library asks once per opening and keeps the whole listing.
    ::rewinddir(handle->dir);
    // errno is cleared because readdir returns null both at the end and on an error; only a set
    // errno tells them apart.
    errno = 0;
    while (const dirent* d = ::readdir(handle->dir)) {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = d->d_ino;
        // On Linux, d_type shifted left by 12 gives the S_IF type bits; for example, DT_DIR (4)
        // becomes S_IFDIR (040000).
        st.st_mode = mode_t(d->d_type) << 12;
        // A nonzero result from filler means it cannot take more entries; this is reported as
        // ENOMEM.
        if (filler(buffer, d->d_name, &st, 0, fuse_fill_dir_flags(0)) != 0)
            return -ENOMEM;
    }
    return errno ? fail() : 0;
}

int PowerCutFs::releasedir(const char*, fuse_file_info* fi)
{
    // Closes both the DIR and the descriptor kept for fsyncdir, then frees the handle made by
    // opendir.
    DirHandle* handle = dirHandle(fi);
    ::closedir(handle->dir);
    ::close(handle->fd);
    delete handle;
    return 0;
}

int PowerCutFs::fsyncdir(const char* path, int, fuse_file_info* fi)
{
    POWER_OR_EIO(path);
    PowerCutFs& fs = self();
    // The model re-reads this directory's listing through the handle's descriptor, making its
    // current names durable.
    fs.state.directorySynced(dirHandle(fi)->fd);
    fs.durablePoint("fsyncdir", path);
    return 0;
}

int PowerCutFs::utimens(const char* path, const struct timespec times[2], fuse_file_info* fi)
{
    if (isControl(path))
        return 0;
    POWER_OR_EIO(path);
    const int rc = fi ? ::futimens(int(fi->fh), times)
                      : ::utimensat(self().liveFd, relative(path), times, AT_SYMLINK_NOFOLLOW);
    return rc == 0 ? 0 : fail();
}

int PowerCutFs::fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    // The control file has no storage to allocate.
    if (fi->fh == controlHandle)
        return -EOPNOTSUPP;
    POWER_OR_EIO(path);
    // Every fallocate mode, even one that only reserves space, is treated as a data change.
    if (const int rc = self().changeData(path, fi))
        return rc;
    return ::fallocate(int(fi->fh), mode, offset, length) == 0 ? 0 : fail();
}

const fuse_operations& PowerCutFs::operations()
{
    // Built once. Callbacks not set here stay null, and libfuse reports those operations as not
    // implemented.
    static const fuse_operations ops = [] {
        fuse_operations o;
        std::memset(&o, 0, sizeof o);
        o.init = init;
        o.getattr = getattr;
        o.readlink = readlink;
        o.mknod = mknod;
        o.mkdir = mkdir;
        o.unlink = unlink;
        o.rmdir = rmdir;
        o.symlink = symlink;
        o.rename = rename;
        o.link = link;
        o.chmod = chmod;
        o.chown = chown;
        o.truncate = truncate;
        o.open = open;
        o.create = create;
        o.read = read;
        o.write = write;
        o.statfs = statfs;
        o.flush = flush;
        o.release = release;
        o.fsync = fsync;
        o.opendir = opendir;
        o.readdir = readdir;
        o.releasedir = releasedir;
        o.fsyncdir = fsyncdir;
        o.utimens = utimens;
        o.fallocate = fallocate;
        return o;
    }();
    return ops;
}
