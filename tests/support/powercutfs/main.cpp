// corvela-powercutfs: a pass-through file system that can lose its power, for crash-safety tests.
//
// Usage: corvela-powercutfs [--empty-at-boot DIR]... [--log FILE] STATEDIR MOUNTPOINT
//
// STATEDIR/live is the tree that is mounted (made if missing), STATEDIR/durable the model's store.
// Runs in the foreground, single-threaded, and prints "mounted" once the mount is in place. It ends
// when the mount is taken away (fusermount3 -u) or on SIGTERM/SIGINT; if the power had been cut,
// it then replaces STATEDIR/live by what a disk would have kept, and empties each --empty-at-boot
// directory (relative to the mount) as a boot empties /tmp. --log appends one line per durable
// point: "<number> <fsync|fdatasync|fsyncdir> <path in the mount>".
#include "powercutfs.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

static int usage()
{
    std::fprintf(stderr, "usage: corvela-powercutfs [--empty-at-boot DIR]... [--log FILE] STATEDIR MOUNTPOINT\n");
    return 2;
}

int main(int argc, char* argv[])
{
    std::vector<std::string> emptiedAtBoot;
    std::vector<std::string> positional;
    std::string logPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--empty-at-boot" || arg == "--log") && i + 1 < argc)
            (arg == "--log" ? logPath : emptiedAtBoot.emplace_back()) = argv[++i];
        else if (arg.compare(0, 2, "--") == 0)
            return usage();
        else
            positional.push_back(arg);
    }
    if (positional.size() != 2)
        return usage();
    const std::string live = positional[0] + "/live";
    const std::string store = positional[0] + "/durable";
    ::mkdir(live.c_str(), 0755);
    const int liveFd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (liveFd < 0) {
        std::perror(live.c_str());
        return 1;
    }
    const int logFd = logPath.empty() ? -1 : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    PowerCutFs fs(liveFd, store, logFd);
    // Whatever is there at the start has survived: a clean shutdown, or the last recovery.
    if (!fs.durable().snapshotAll())
        return 1;

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, argv[0]);
    fuse_opt_add_arg(&args, "-o");
    fuse_opt_add_arg(&args, "default_permissions,allow_other,fsname=corvela-powercutfs,subtype=powercut");
    fuse* f = fuse_new(&args, &PowerCutFs::operations(), sizeof(fuse_operations), &fs);
    fuse_opt_free_args(&args);
    if (!f)
        return 1;
    if (fuse_mount(f, positional[1].c_str()) != 0) {
        fuse_destroy(f);
        return 1;
    }
    fuse_set_signal_handlers(fuse_get_session(f));
    std::printf("mounted\n");
    std::fflush(stdout);
    const int loop = fuse_loop(f);
    fuse_remove_signal_handlers(fuse_get_session(f));
    fuse_unmount(f);
    fuse_destroy(f);
    ::close(liveFd);

    if (!fs.powerOn() && !fs.durable().rebuild(live, emptiedAtBoot))
        return 1;
    return loop == 0 ? 0 : 1;
}
