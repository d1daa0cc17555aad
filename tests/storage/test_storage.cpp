// Storage slower than memory, for the suites: a FUSE file system that serves
// a folder's files read-only, every read reaching it (none is kept in the
// page cache unless asked), as storage far larger than memory behaves.
//
//     test_storage [--delay-ms N] [--cache] SOURCE MOUNTPOINT
//
// Each read waits N milliseconds before it is answered; reads are answered
// by many threads, so that reads in flight together take about one delay, as
// a network file system or a disk serves them. A file whose name begins with
// "eio-after-<offset>-" fails every read that reaches <offset> or beyond with
// EIO, as storage that fails under a document does. A file whose name
// begins with "hold-" holds every read until a file named "release" appears
// in SOURCE, as storage whose server has gone does (a hard mount): nothing
// answers, and the reader waits, until it is killed: a held read ends with
// EINTR when its reader is, as a hard mount's wait does (a FUSE read that
// its file system has taken would otherwise outlive the killed process
// until it is answered). It runs in the foreground until it is
// unmounted (fusermount3 -u MOUNTPOINT) or signalled.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct storage {
    std::string source;
    int delay_ms = 0;
    bool cache = false;
};

storage settings;

std::string source_path(const char* path)
{
    return settings.source + path;
}

// The offset from which the file at `path` fails its reads, or -1.
long long failing_offset(const char* path)
{
    const char* name = std::strrchr(path, '/');
    name = name == nullptr ? path : name + 1;
    static const char PREFIX[] = "eio-after-";
    if (std::strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) {
        return -1;
    }
    char* end = nullptr;
    const long long offset = std::strtoll(name + sizeof PREFIX - 1, &end, 10);
    return end != nullptr && *end == '-' ? offset : -1;
}

// Whether reads of the file at `path` are held (above).
bool is_held(const char* path)
{
    const char* name = std::strrchr(path, '/');
    name = name == nullptr ? path : name + 1;
    return std::strncmp(name, "hold-", 5) == 0;
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*)
{
    return lstat(source_path(path).c_str(), status) == 0 ? 0 : -errno;
}

int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    DIR* folder = opendir(source_path(path).c_str());
    if (folder == nullptr) {
        return -errno;
    }
    while (dirent* entry = readdir(folder)) {
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    closedir(folder);
    return 0;
}

int open_file(const char* path, fuse_file_info* info)
{
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        return -EROFS;
    }
    const int fd = open(source_path(path).c_str(), O_RDONLY);
    if (fd < 0) {
        return -errno;
    }
    info->fh = static_cast<std::uint64_t>(fd);
    // Every read comes here, with the reader's own offsets and sizes.
    info->direct_io = settings.cache ? 0 : 1;
    info->keep_cache = settings.cache ? 1 : 0;
    return 0;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* info)
{
    if (settings.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.delay_ms));
    }
    if (is_held(path)) {
        const std::string release = settings.source + "/release";
        while (access(release.c_str(), F_OK) != 0) {
            if (fuse_interrupted() != 0) {
                return -EINTR;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const long long failing = failing_offset(path);
    if (failing >= 0 && offset + static_cast<long long>(size) > failing) {
        if (offset >= failing) {
            return -EIO;
        }
        size = static_cast<std::size_t>(failing - offset);
    }
    const ssize_t got = pread(static_cast<int>(info->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int release_file(const char*, fuse_file_info* info)
{
    close(static_cast<int>(info->fh));
    return 0;
}

void* start(fuse_conn_info*, fuse_config* config)
{
    // Sizes and names as the source has them now, never as remembered.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = settings.cache ? 1 : 0;
    // A reader that is killed interrupts its read (is_held): the library
    // marks the request and signals its thread (intr_signal, SIGUSR1),
    // whose handler is ignore_signal.
    config->intr = 1;
    return nullptr;
}

void ignore_signal(int)
{
}

int usage()
{
    std::fputs("usage: test_storage [--delay-ms N] [--cache] SOURCE MOUNTPOINT\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        if (std::strcmp(argv[at], "--delay-ms") == 0 && at + 1 < argc) {
            settings.delay_ms = std::atoi(argv[++at]);
        } else if (std::strcmp(argv[at], "--cache") == 0) {
            settings.cache = true;
        } else {
            return usage();
        }
    }
    if (argc - at != 2) {
        return usage();
    }
    char* source = realpath(argv[at], nullptr);
    if (source == nullptr) {
        std::perror(argv[at]);
        return 1;
    }
    settings.source = source;
    std::free(source);

    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    operations.release = release_file;
    operations.init = start;
    // Read-only, readable by every user where it runs as root (the suites
    // run servers as www-data).
    std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-o"),
                                    const_cast<char*>("ro,default_permissions,fsname=test_storage")};

    if (geteuid() == 0) {
        fuse_argv.push_back(const_cast<char*>("-o"));
        fuse_argv.push_back(const_cast<char*>("allow_other"));
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    fuse* system = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (system == nullptr || fuse_mount(system, argv[at + 1]) != 0) {
        return 1;
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = ignore_signal;
    sigaction(SIGUSR1, &interrupt, nullptr);
    fuse_session* session = fuse_get_session(system);
    fuse_set_signal_handlers(session);
    // Threads enough for every read in flight, and some kept waiting.
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 1024);
    fuse_loop_cfg_set_idle_threads(loop, 64);
    const int status = fuse_loop_mt(system, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(session);
    fuse_unmount(system);
    fuse_destroy(system);
    return status == 0 ? 0 : 1;
}
