/*
 * Keeps an in-memory model of what a disk would hold after a power cut for a live directory tree,
 * and can turn that model back into a real tree. snapshotAll walks the whole tree through
 * readDirectory, giving each regular file a hard-link anchor in the store and recording each
 * directory listing. After that, beforeDataChange, fileSynced and directorySynced update the files
 * and dirs maps as the live tree is written and synced. Directories the model still lists are
 * moved into the store's parked directory instead of being deleted. rebuild builds a new tree from
 * rootIno down out of the recorded listings, anchors and copies, swaps it in for the live path,
 * and then wipes the store and both maps.
 */
#include "durablestate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Copies the bytes of one file into a new or truncated file with mode 0600. It returns false if
// either open, any read or any write fails, and it closes whatever it opened.
bool copyContent(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed open of the destination skips the copy loop but still reaches the closes below.
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // A read of 0 bytes is end of file and counts as success; a negative result is a read
        // error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the loop resumes at done until all n bytes are
        // written.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            ok = w > 0;
            done += w;
        }
    }
    ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

// Adds the current errno text to the message, so it must run before anything else can change
// errno.
void complain(const char* what, const std::string& path)
{
    std::fprintf(stderr, "powercutfs: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

}

// Only stores the descriptor and the store path; nothing is read until snapshotAll.
DurableState::DurableState(int liveDirFd, const std::string& storeDir)
    : liveFd(liveDirFd)
    , store(storeDir)
{
}

// Store names are inode numbers, so inode 1234 is anchored at store/anchors/1234, and its copy, if
// any, is store/copies/1234.
std::string DurableState::anchorPath(ino_t ino) const
{
    return store + "/anchors/" + std::to_string(ino);
}

std::string DurableState::copyPath(ino_t ino) const
{
    return store + "/copies/" + std::to_string(ino);
}

// Keeps only the permission bits (07777) of st_mode; the file type is not stored here.
void DurableState::recordMetadata(FileRecord& record, const struct stat& st)
{
    record.mode = st.st_mode & 07777;
    record.uid = st.st_uid;
    record.gid = st.st_gid;
    record.mtime = st.st_mtim;
}

// Clears both maps and the whole store first, so no anchor, copy or parked directory from an
// earlier run remains.
bool DurableState::snapshotAll()
{
    files.clear();
    dirs.clear();
    std::error_code error;
    fs::remove_all(store, error);
    // create_directories returns false when it made nothing, including when the directory is
    // already there, so a store that could not be removed also stops the snapshot.
    for (const char* sub : { "/anchors", "/copies", "/parked" })
        if (!fs::create_directories(store + sub, error)) {
            std::fprintf(stderr, "powercutfs: cannot make %s%s\n", store.c_str(), sub);
            return false;
        }
    struct stat st;
    if (::fstat(liveFd, &st) != 0)
        return false;
    // rebuild starts from this number to find the top listing in dirs.
    rootIno = st.st_ino;
    return snapshotTree(liveFd);
}

// Walks depth first: it records this directory as fresh, then opens each sub-directory by name
// relative to dirFd and recurses. O_NOFOLLOW refuses a symbolic link under that name, and the
// first failure stops the whole walk.
bool DurableState::snapshotTree(int dirFd)
{
    std::vector<std::pair<std::string, ino_t>> subdirs;
    if (!readDirectory(dirFd, true, &subdirs))
        return false;
    for (const auto& sub : subdirs) {
        const int fd = ::openat(dirFd, sub.first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = snapshotTree(fd);
        ::close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// Lists through a second descriptor opened on "." because fdopendir takes over the descriptor it
// is given, and closedir would otherwise close the caller's dirFd.
bool DurableState::readDirectory(int dirFd, bool fresh, std::vector<std::pair<std::string, ino_t>>* subdirs)
{
    struct stat self;
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0 || ::fstat(listFd, &self) != 0)
        return false;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    // The listing is built from scratch and replaces the earlier one for this inode at the end, so
    // names removed since the last sync drop out of the model.
    DirRecord record;
    record.mode = self.st_mode & 07777;
    record.uid = self.st_uid;
    record.gid = self.st_gid;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // A name that vanishes between readdir and fstatat is left out of the listing.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        Entry entry;
        entry.ino = st.st_ino;
        entry.mode = st.st_mode;
        entry.rdev = st.st_rdev;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // A failed readlinkat leaves the target empty.
            const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
            if (n >= 0)
                entry.target.assign(target, size_t(n));
        } else if (S_ISREG(st.st_mode) && !files.count(st.st_ino)) {
            // Only the first sight of an inode creates a record and an anchor. A second hard link
            // to the same file finds it already in files and gets only a listing entry.
            FileRecord file;
            // A failed linkat leaves the record unanchored, and buildFile treats an unanchored
            // file without a copy as having no durable data.
            file.anchored = ::linkat(dirFd, name.c_str(), AT_FDCWD, anchorPath(st.st_ino).c_str(), 0) == 0;
            // A file that turns up by a directory sync has never had its data synced.
            file.clean = fresh && file.anchored;
            recordMetadata(file, st);
            files[st.st_ino] = file;
        } else if (S_ISDIR(st.st_mode)) {
            // A directory first seen in its parent's listing gets a record with no entries, so
            // rebuild can still make it. Reading its own listing later overwrites that record.
            if (!dirs.count(st.st_ino)) {
                DirRecord child;
                child.mode = st.st_mode & 07777;
                child.uid = st.st_uid;
                child.gid = st.st_gid;
                dirs[st.st_ino] = child;
            }
            // Only snapshotTree passes subdirs, so a directory sync records names but never walks
            // into sub-directories.
            if (subdirs)
                subdirs->emplace_back(name, st.st_ino);
        }
        record.entries[name] = entry;
    }
    ::closedir(dir);
    // Stored after the loop, so a directory's own listing replaces any entry-less record made from
    // its parent.
    dirs[self.st_ino] = record;
    return true;
}

// Acts only on the first change after a clean state. Clearing clean makes later writes skip the
// copy until the next fileSynced.
void DurableState::beforeDataChange(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return;
    const auto it = files.find(st.st_ino);
    if (it == files.end() || !it->second.clean)
        return;
    FileRecord& record = it->second;
    record.clean = false;
    // The anchor is the same inode as the live file: its content is the durable content.
    const std::string copy = copyPath(st.st_ino);
    // The copy goes to a .part name and is then renamed into place, so copyPath only ever names a
    // complete copy. Without an anchor there is nothing to copy, hasCopy stays false, and rebuild
    // makes the file empty.
    record.hasCopy = record.anchored && copyContent(anchorPath(st.st_ino), copy + ".part")
                     && ::rename((copy + ".part").c_str(), copy.c_str()) == 0;
    if (record.anchored && !record.hasCopy)
        complain("cannot keep the durable content as", copy);
}

// Makes the live content durable. The anchor is its content again, so the aside copy is removed.
void DurableState::fileSynced(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // operator[] creates a record for a file made after the snapshot, which is then anchored below
    // on its first sync.
    FileRecord& record = files[st.st_ino];
    if (!record.anchored) {
        // Fails for a file without a name any more; then only its data matters, and nothing names it.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        record.anchored = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, anchorPath(st.st_ino).c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
    if (record.hasCopy)
        ::unlink(copyPath(st.st_ino).c_str());
    record.hasCopy = false;
    record.clean = true;
    // The mode, owner and time taken here are what buildFile restores.
    recordMetadata(record, st);
}

// Re-reads the listing with fresh set to false, so files first seen here are anchored but not
// clean and come back empty unless they are synced themselves. The result of readDirectory is
// ignored.
void DurableState::directorySynced(int dirFd)
{
    readDirectory(dirFd, false, nullptr);
}

// Refuses a non-empty directory with -ENOTEMPTY, as rmdir would. Otherwise it renames the
// directory to store/parked/<inode>, which keeps the inode alive so its number cannot be reused
// while dirs refers to it.
int DurableState::parkDirectory(int parentFd, const char* name, ino_t ino)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    bool empty = true;
    while (const dirent* d = ::readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            empty = false;
    ::closedir(dir);
    if (!empty)
        return -ENOTEMPTY;
    const std::string parked = store + "/parked/" + std::to_string(ino);
    return ::renameat(parentFd, name, AT_FDCWD, parked.c_str()) == 0 ? 0 : -errno;
}

// Subtracts at most one link, and only when st_nlink is above 1. For example, two live names plus
// an anchor (nlink 3) show as 2, and a file whose only remaining link is its anchor still shows 1.
nlink_t DurableState::hiddenLinks(const struct stat& st) const
{
    if (!S_ISREG(st.st_mode))
        return 0;
    const auto it = files.find(st.st_ino);
    return it != files.end() && it->second.anchored && st.st_nlink > 1 ? 1 : 0;
}

// A second name for an inode already built is hard-linked to the first path, which keeps the
// tree's link structure. Otherwise the source is the anchor if the file is clean, else the aside
// copy, else a new empty file.
bool DurableState::buildFile(const Entry& entry, const std::string& path, std::map<ino_t, std::string>& built)
{
    const auto done = built.find(entry.ino);
    if (done != built.end()) {
        if (::link(done->second.c_str(), path.c_str()) == 0)
            return true;
        complain("cannot link", path);
        return false;
    }
    const auto it = files.find(entry.ino);
    std::string source;
    // A clean anchor is linked, not copied, so the rebuilt file is the anchor's own inode and
    // survives the removal of the store.
    if (it != files.end() && it->second.clean && it->second.anchored)
        source = anchorPath(entry.ino);
    else if (it != files.end() && it->second.hasCopy)
        source = copyPath(entry.ino);
    if (!source.empty()) {
        if (::link(source.c_str(), path.c_str()) != 0) {
            complain("cannot link", path);
            return false;
        }
    } else {
        // A name without durable data: the file is there, empty.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            complain("cannot create", path);
            return false;
        }
        ::close(fd);
    }
    // Metadata comes from the last sync or the snapshot. An inode with no record keeps only the
    // permission bits from the listing, and a failed lchown is only reported.
    if (it != files.end()) {
        const FileRecord& record = it->second;
        ::chmod(path.c_str(), record.mode);
        if (::lchown(path.c_str(), record.uid, record.gid) != 0)
            complain("cannot change the owner of", path);
        const struct timespec times[2] = { record.mtime, record.mtime };
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    } else {
        ::chmod(path.c_str(), entry.mode & 07777);
    }
    built[entry.ino] = path;
    return true;
}

// Makes the directory with mode 0700 so its entries can be created whatever the recorded mode is,
// and applies that mode only after the children exist. An inode missing from dirs becomes an empty
// directory with mode 0755.
bool DurableState::buildDirectory(ino_t ino, const std::string& path, std::set<ino_t>& onPath,
                                  std::map<ino_t, std::string>& built)
{
    const auto found = dirs.find(ino);
    const DirRecord record = found != dirs.end() ? found->second : DirRecord();
    if (::mkdir(path.c_str(), 0700) != 0) {
        complain("cannot make", path);
        return false;
    }
    // onPath holds the directories being built from the root down to here. It is erased again
    // after the children, so the same directory may be built once more on another branch.
    onPath.insert(ino);
    bool ok = true;
    for (const auto& item : record.entries) {
        const std::string child = path + "/" + item.first;
        const Entry& entry = item.second;
        if (S_ISDIR(entry.mode)) {
            // Durable listings synced at different moments can put a directory inside itself.
            if (!onPath.count(entry.ino))
                ok = buildDirectory(entry.ino, child, onPath, built) && ok;
        } else if (S_ISREG(entry.mode)) {
            // Failures are collected in ok while the loop goes on, so one bad entry does not stop
            // the rest of the tree.
            ok = buildFile(entry, child, built) && ok;
        } else if (S_ISLNK(entry.mode)) {
            if (::symlink(entry.target.c_str(), child.c_str()) != 0) {
                complain("cannot make the link", child);
                ok = false;
            }
        } else if (::mknod(child.c_str(), entry.mode, entry.rdev) != 0) {
            complain("cannot make", child);
            ok = false;
        }
    }
    onPath.erase(ino);
    ::chmod(path.c_str(), record.mode);
    if (::lchown(path.c_str(), record.uid, record.gid) != 0)
        complain("cannot change the owner of", path);
    return ok;
}

// Builds at store/rebuilt, on the same file system as the live tree, so two renames can swap it
// in. The old tree goes to store/discarded and is deleted with the rest of the store.
bool DurableState::rebuild(const std::string& livePath, const std::vector<std::string>& emptiedAtBoot)
{
    const std::string next = store + "/rebuilt";
    std::set<ino_t> onPath;
    std::map<ino_t, std::string> built;
    if (!buildDirectory(rootIno, next, onPath, built))
        return false;
    std::error_code error;
    // Each named directory keeps itself but loses its contents. A path that is missing or is a
    // symbolic link is skipped, because symlink_status does not follow it.
    for (const std::string& relative : emptiedAtBoot) {
        const fs::path dir = fs::path(next) / relative;
        if (!fs::is_directory(fs::symlink_status(dir, error)))
            continue;
        for (const auto& entry : fs::directory_iterator(dir, error))
            fs::remove_all(entry.path(), error);
    }
    const std::string discarded = store + "/discarded";
    if (::rename(livePath.c_str(), discarded.c_str()) != 0 || ::rename(next.c_str(), livePath.c_str()) != 0) {
        complain("cannot put the rebuilt tree in place of", livePath);
        return false;
    }
    // The model is empty from here until snapshotAll runs again.
    fs::remove_all(store, error);
    files.clear();
    dirs.clear();
    return true;
}
