// POSIX hosts: one stream mode, no share modes; only SIGPIPE needs care.
// The span buffer's memory is posix_span_buffer.cpp's, the calls that never
// wait for storage posix_at_once.cpp's.

// 64-bit file offsets on 32-bit hosts too (i386, armhf): without them open
// and stat fail with EOVERFLOW for files of 2 GiB or more. It must come
// before the first system header.
#define _FILE_OFFSET_BITS 64

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void switch_to_binary(std::FILE*)
{
}

int open_document(const char* path)
{
    // Without O_NONBLOCK a named pipe in the document folder would hold the
    // open (and then each read) until a writer comes: for ever, in a
    // responder. A regular file reads the same either way.
    return open(path, O_RDONLY | O_NONBLOCK);
}

void close_document(int fd)
{
    close(fd);
}

long long seek_document(int fd, long long offset)
{
    static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits");
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

long long read_document(int fd, void* buffer, std::size_t count)
{
    return read(fd, buffer, count);
}

long long read_document_at(int fd, void* buffer, std::size_t count, long long offset)
{
    return pread(fd, buffer, count, static_cast<off_t>(offset));
}

namespace {

// Set by confine_reading, before the process starts any thread.
bool reading_confined = false;

} // namespace

void note_reading_confined()
{
    reading_confined = true;
}

bool is_reading_confined()
{
    return reading_confined;
}

bool query_file_size(const char* path, std::uint64_t* size)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        return false;
    }
    if (reading_confined && !may_open_for_reading(path, status.st_mode)) {
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool may_open_for_reading(const char* path, unsigned mode)
{
    // The confinement governs opens alone, and stat is none: a size is
    // answered only for a file or folder that the process may open for
    // reading, so that one outside the document folders shows nothing. Any
    // failure of the open counts, EMFILE too: nothing is answered on a guess.
    if (!S_ISREG(mode) && !S_ISDIR(mode)) {
        return true;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

char* current_directory(char* buffer, std::size_t size)
{
    return getcwd(buffer, size);
}

bool is_path_separator(char c)
{
    return c == '/';
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

bool standard_input_is_listening_socket()
{
    // A CGI program's standard input is a pipe, a file or a connected socket:
    // getpeername fails with ENOTSOCK or succeeds. Only a socket that waits
    // for connections has no peer.
    const int saved_errno = errno;
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    const bool listening =
        getpeername(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &length) != 0 && errno == ENOTCONN;
    errno = saved_errno;
    return listening;
}
