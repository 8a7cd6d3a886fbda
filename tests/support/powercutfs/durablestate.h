#ifndef DURABLESTATE_H
#define DURABLESTATE_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// What a disk would still hold if the power went now, for the files of a live directory tree.
//
// The model is deliberately conservative, stricter than any real file system:
// - A file's data (and its mode, owner and modification time) is durable once an fsync() or
//   fdatasync() of that file has succeeded. Until then it has its previous durable content, or none
//   at all (empty) if it never had one.
// - The entries of a directory (names created, renamed, linked, removed; sub-directories made or
//   removed) are durable once an fsync() of that directory has succeeded. A rename between two
//   directories therefore needs both: with only the target synced the file comes back under both
//   names, with only the source synced under neither.
// - Nothing else is: no implicit ordering, no journal that commits one change together with another,
//   no writeback after some seconds.
// - At start everything that is there is durable (a clean shutdown, or a finished recovery).
//
// Identities are the inode numbers of the live tree. A file the durable state knows of is kept
// alive by a hard link in the store (so its number is never reused while it matters); as long as it
// has not been written since its last sync that link is also its durable content, and the first
// change after a sync copies the content aside. A directory it knows of is parked in the store
// instead of being removed. Store and live tree must therefore be on one file system.
class DurableState
{
public:
    DurableState(int liveDirFd, const std::string& storeDir);

    // Forgets everything and takes the whole live tree as durable. False if the store cannot be
    // made.
    bool snapshotAll();

    // Before the content of the file is changed (write, truncate, allocate).
    void beforeDataChange(const struct stat& st);
    // After a successful fsync/fdatasync of an open file.
    void fileSynced(int fd);
    // After a successful fsync of an open directory.
    void directorySynced(int dirFd);

    // Whether removing the directory would lose an identity that the durable state refers to; such
    // a directory is moved to the store with parkDirectory() instead.
    bool knowsDirectory(ino_t ino) const { return dirs.count(ino) > 0; }
    // Moves an (empty) directory of the live tree into the store; 0 or -errno.
    int parkDirectory(int parentFd, const char* name, ino_t ino);
    // Links the store adds to a file's link count, which callers should not see.
    nlink_t hiddenLinks(const struct stat& st) const;

    // Replaces the live tree at livePath by the durable state, then empties the directories named
    // (relative paths) as a boot empties /tmp. False on any failure; the reason goes to stderr.
    bool rebuild(const std::string& livePath, const std::vector<std::string>& emptiedAtBoot);

private:
    struct FileRecord
    {
        bool anchored = false; // the store holds a link to the live inode
        bool clean = false;    // the live content is the durable content
        bool hasCopy = false;  // the durable content is a copy in the store
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        struct timespec mtime = {};
    };
    struct Entry
    {
        ino_t ino = 0;
        mode_t mode = 0; // type and permissions
        dev_t rdev = 0;
        std::string target; // of a symbolic link
    };
    struct DirRecord
    {
        mode_t mode = 0755;
        uid_t uid = 0;
        gid_t gid = 0;
        std::map<std::string, Entry> entries;
    };

    std::string anchorPath(ino_t ino) const;
    std::string copyPath(ino_t ino) const;
    void recordMetadata(FileRecord& record, const struct stat& st);
    // Registers the listing of one directory; files new to the state have durable content only if
    // fresh is true (the start-up snapshot).
    bool readDirectory(int dirFd, bool fresh, std::vector<std::pair<std::string, ino_t>>* subdirs);
    bool snapshotTree(int dirFd);
    bool buildDirectory(ino_t ino, const std::string& path, std::set<ino_t>& onPath,
                        std::map<ino_t, std::string>& built);
    bool buildFile(const Entry& entry, const std::string& path, std::map<ino_t, std::string>& built);

    int liveFd;
    std::string store;
    ino_t rootIno = 0;
    std::map<ino_t, FileRecord> files;
    std::map<ino_t, DirRecord> dirs;
};

#endif
