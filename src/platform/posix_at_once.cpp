// Linux hosts: the calls on documents that never wait for storage. A file
// of its own, so that a program can bring its own choice of what waits
// beside the rest of the POSIX platform (the fuzz targets do).

// 64-bit file offsets on 32-bit hosts too, as posix.cpp has them.
#define _FILE_OFFSET_BITS 64

#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

// Set once the kernel has refused RESOLVE_CACHED (before Linux 5.12, or
// without openat2 at all, as under valgrind).
static bool cached_open_missing = false;

// An open that fails unless every name of the path is in the kernel's
// lookup cache (RESOLVE_CACHED): a name that must be looked up or
// revalidated on its storage first fails with EAGAIN. The C library has no
// wrapper for it. Where the kernel has none, the plain open is made: it
// waits only where a name of the path must come from storage. -1 with
// errno for a failure.
static int open_cached(const char* path, int flags)
{
    if (!cached_open_missing) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
        how.resolve = RESOLVE_CACHED;
#if defined(__x86_64__)
        // As read_cached makes its call (below).
        long fd = SYS_openat2;
        register unsigned long r10 asm("r10") = sizeof how;
        asm volatile("syscall"
                     : "+a"(fd)
                     : "D"(static_cast<long>(AT_FDCWD)), "S"(path), "d"(&how), "r"(r10)
                     : "rcx", "r11", "memory");
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        errno = static_cast<int>(-fd);
#else
        const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
        if (fd >= 0) {
            return fd;
        }
#endif
        if (errno != ENOSYS && errno != EINVAL) {
            return -1;
        }
        cached_open_missing = true;
    }
    return open(path, flags | O_CLOEXEC);
}

int open_document_at_once(const char* path)
{
    const int fd = open_cached(path, O_RDONLY | O_NONBLOCK);
    return fd >= 0 ? fd : static_cast<int>(STORAGE_WOULD_WAIT);
}

namespace {

// The file systems seen so far, by device, and whether each lies in memory
// alone: learned by learn_file_system, off the loop, since asking a file
// system what it is (statfs) is a call into it, which storage that has
// stopped answering never returns. Under the lock: storage workers learn,
// the loop reads.
struct known_file_system {
    dev_t device;
    bool in_memory;
};
constexpr std::size_t KNOWN_FILE_SYSTEMS = 16;
known_file_system known[KNOWN_FILE_SYSTEMS];
std::size_t known_count = 0;
pthread_mutex_t known_lock = PTHREAD_MUTEX_INITIALIZER;

// The device of the open file from what the kernel holds of it, without
// asking its file system to bring its status up to date (FUSE and NFS do
// not then ask their server). False where the kernel cannot tell.
bool cached_device(int fd, dev_t* device)
{
    struct statx status;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) != 0) {
        return false;
    }
    *device = makedev(status.stx_dev_major, status.stx_dev_minor);
    return true;
}

// 1 for a file system in memory alone, 0 for another, -1 for one not seen.
int known_kind(dev_t device)
{
    int kind = -1;
    pthread_mutex_lock(&known_lock);
    for (std::size_t i = 0; i < known_count && kind < 0; ++i) {
        if (known[i].device == device) {
            kind = known[i].in_memory ? 1 : 0;
        }
    }
    pthread_mutex_unlock(&known_lock);
    return kind;
}

} // namespace

bool is_in_memory(int fd)
{
    const int saved_errno = errno;
    dev_t device = 0;
    const bool in_memory = cached_device(fd, &device) && known_kind(device) == 1;
    errno = saved_errno;
    return in_memory;
}

void learn_file_system(int fd)
{
    const int saved_errno = errno;
    dev_t device = 0;
    if (cached_device(fd, &device) && known_kind(device) < 0) {
        constexpr long TMPFS = 0x01021994;
        constexpr long RAMFS = static_cast<long>(0x858458f6);
        struct statfs system;
        if (fstatfs(fd, &system) == 0) {
            const bool in_memory =
                static_cast<long>(system.f_type) == TMPFS || static_cast<long>(system.f_type) == RAMFS;
            pthread_mutex_lock(&known_lock);
            if (known_count < KNOWN_FILE_SYSTEMS) {
                known[known_count++] = known_file_system{device, in_memory};
            }
            pthread_mutex_unlock(&known_lock);
        }
    }
    errno = saved_errno;
}

// The at-once read that failed with `error` (a negative errno): made as it
// is where the file system cannot say what it holds (EOPNOTSUPP: FUSE,
// tmpfs) and the file lies in memory alone. An offset of -1 reads at the
// file position.
[[gnu::noinline]] static long long read_uncached(int fd, void* buffer, std::size_t count, long long offset, long error)
{
    long long got = -1;
    if (error == -EOPNOTSUPP && is_in_memory(fd)) {
        const int saved_errno = errno;
        iovec part{buffer, count};
        got = offset < 0 ? readv(fd, &part, 1) : preadv(fd, &part, 1, static_cast<off_t>(offset));
        errno = saved_errno;
    }
    return got >= 0 ? got : STORAGE_WOULD_WAIT;
}

// RWF_NOWAIT reads only what the page cache holds: EAGAIN where a byte must
// come from storage, EOPNOTSUPP from a file system that cannot tell, and a
// short count where only the first pages are there. An offset of -1 reads
// at the file position.
static long long read_cached(int fd, void* buffer, std::size_t count, long long offset)
{
    // The system call itself: the C library's preadv2 costs a request as
    // much again as the call's way into the kernel. Its offset comes in two
    // halves of a long, the high one ignored where a long holds it whole.
    iovec part{buffer, count};
    const auto low = static_cast<unsigned long>(offset);
    const auto high = sizeof(long) >= sizeof offset ? 0UL : static_cast<unsigned long>(offset >> 31 >> 1);
#if defined(__x86_64__)
    // Where the calling convention is known, without syscall()'s stack of
    // arguments and errno; the kernel keeps the argument registers, so a
    // failure has them still.
    long got = SYS_preadv2;
    long fd_argument = fd;
    register unsigned long r10 asm("r10") = low;
    register unsigned long r8 asm("r8") = high;
    register long r9 asm("r9") = RWF_NOWAIT;
    asm volatile("syscall"
                 : "+a"(got), "+D"(fd_argument), "+r"(r10)
                 : "S"(&part), "d"(1L), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    if (got >= 0) {
        return got;
    }
    return read_uncached(static_cast<int>(fd_argument), part.iov_base, part.iov_len, static_cast<long long>(r10), got);
#else
    const long long got = syscall(SYS_preadv2, fd, &part, 1, low, high, RWF_NOWAIT);
    return got >= 0 ? got : read_uncached(fd, buffer, count, offset, -errno);
#endif
}

long long read_document_once(int fd, void* buffer, std::size_t count)
{
    return read_cached(fd, buffer, count, -1);
}

long long read_document_at_once(int fd, void* buffer, std::size_t count, long long offset)
{
    // A negative offset is the plain call's EINVAL, never the position.
    return offset >= 0 ? read_cached(fd, buffer, count, offset) : STORAGE_WOULD_WAIT;
}

bool query_file_size_at_once(const char* path, std::uint64_t* size)
{
    // The status of a file whose name is cached comes from its inode in
    // memory; the path alone (O_PATH) needs no right to read the file, as
    // stat needs none.
    const int saved_errno = errno;
    const int fd = open_cached(path, O_PATH);
    bool answered = false;
    if (fd >= 0) {
        struct stat status;
        answered = fstat(fd, &status) == 0;
        if (answered && is_reading_confined() && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))) {
            // Confined, a size needs an open for reading too
            // (may_open_for_reading); a refused or a waiting one is the
            // worker's to make again.
            const int probe = open_cached(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
            answered = probe >= 0;
            if (answered) {
                close(probe);
            }
        }
        if (answered) {
            *size = static_cast<std::uint64_t>(status.st_size);
        }
        close(fd);
    }
    errno = saved_errno;
    return answered;
}
