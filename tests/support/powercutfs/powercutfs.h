#ifndef POWERCUTFS_H
#define POWERCUTFS_H

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <string>

#include "durablestate.h"

// A pass-through file system over a live directory that can lose its power, for tests of crash
// safety. Every call goes to the live tree; DurableState follows what a disk would have kept.
//
// A durable point is every fsync/fdatasync of a file and every fsync of a directory that succeeds;
// they are counted from the mount on. The live tree itself is never synced: what the model keeps
// is what counts, and real syncs would only slow the tests down. After the power is cut every call fails with EIO, as on a
// disk that has gone away (only the root directory's attributes stay readable, for the way to
// the control file). The test then stops its processes and unmounts; on the way out the live
// tree is replaced by the durable state (see DurableState for the model).
//
// The control file "/.powercut" (not listed) is the test bench, not the disk, and keeps working:
//   read:  "points N\npower on|off\n"
//   write: "cut-after N"  the power goes right after durable point N has succeeded (now, if passed)
//          "cut"          the power goes now
class PowerCutFs
{
public:
    PowerCutFs(int liveDirFd, const std::string& storeDir, int logFd);

    static const fuse_operations& operations();
    static constexpr const char* controlPath = "/.powercut";

    DurableState& durable() { return state; }
    bool powerOn() const { return !cut; }

private:
    static PowerCutFs& self();
    static const char* relative(const char* path);
    static bool isControl(const char* path);

    // Counts a durable point and cuts the power when it is the chosen one.
    void durablePoint(const char* kind, const char* path);
    std::string status() const;
    int command(const std::string& text);
    int statAt(const char* path, struct stat* st, fuse_file_info* fi);
    int changeData(const char* path, fuse_file_info* fi);

    static void* init(fuse_conn_info* conn, fuse_config* cfg);
    static int getattr(const char* path, struct stat* st, fuse_file_info* fi);
    static int readlink(const char* path, char* buffer, size_t size);
    static int mknod(const char* path, mode_t mode, dev_t rdev);
    static int mkdir(const char* path, mode_t mode);
    static int unlink(const char* path);
    static int rmdir(const char* path);
    static int symlink(const char* target, const char* path);
    static int rename(const char* from, const char* to, unsigned int flags);
    static int link(const char* from, const char* to);
    static int chmod(const char* path, mode_t mode, fuse_file_info* fi);
    static int chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
    static int truncate(const char* path, off_t size, fuse_file_info* fi);
    static int open(const char* path, fuse_file_info* fi);
    static int create(const char* path, mode_t mode, fuse_file_info* fi);
    static int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi);
    static int write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
    static int statfs(const char* path, struct statvfs* st);
    static int flush(const char* path, fuse_file_info* fi);
    static int release(const char* path, fuse_file_info* fi);
    static int fsync(const char* path, int datasync, fuse_file_info* fi);
    static int opendir(const char* path, fuse_file_info* fi);
    static int readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                       fuse_readdir_flags flags);
    static int releasedir(const char* path, fuse_file_info* fi);
    static int fsyncdir(const char* path, int datasync, fuse_file_info* fi);
    static int utimens(const char* path, const struct timespec times[2], fuse_file_info* fi);
    static int fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* fi);

    int liveFd;
    int logFd;
    DurableState state;
    long long points = 0;
    long long cutAfter = -1;
    bool cut = false;
};

#endif
