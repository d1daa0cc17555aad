// Windows hosts: standard output translates "\n" to "\r\n" in text mode, and
// files are opened with explicit share and translation modes.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

void switch_to_binary(std::FILE* stream)
{
    // The header still sits in the stream buffer in text mode: it must leave
    // translated before the mode changes under it.
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

int open_document(const char* path)
{
    // _SH_DENYNO lets writers and other readers keep the document open.
    return _sopen(path, _O_RDONLY | _O_BINARY, _SH_DENYNO);
}

void close_document(int fd)
{
    _close(fd);
}

long long seek_document(int fd, long long offset)
{
    return _lseeki64(fd, offset, SEEK_SET);
}

long long read_document(int fd, void* buffer, std::size_t count)
{
    // A span is at most 2^31 - 1 bytes, which fits the count _read takes
    // (it refuses counts above INT_MAX). It may deliver less than asked for;
    // the range reply reads on until the span is full or the file ends.
    return _read(fd, buffer, static_cast<unsigned int>(count));
}

long long read_document_at(int fd, void* buffer, std::size_t count, long long offset)
{
    // The C runtime has no positioned read. A failed seek's -1 equals an
    // offset of -1, so it is tested apart.
    const long long position = seek_document(fd, offset);
    if (position < 0 || position != offset) {
        return -1;
    }
    return read_document(fd, buffer, count);
}

bool query_file_size(const char* path, std::uint64_t* size)
{
    struct __stat64 status;
    if (_stat64(path, &status) == 0) {
        *size = static_cast<std::uint64_t>(status.st_size);
        return true;
    }
    // The C runtime's stat takes at most MAX_PATH (260) characters, where an
    // open takes what Windows does: a longer path is sized through the file
    // opened, as a span opens it. A path that cannot be opened either keeps
    // the stat's error.
    const int stat_error = errno;
    const int fd = open_document(path);
    const bool sized = fd >= 0 && _fstat64(fd, &status) == 0;
    if (fd >= 0) {
        _close(fd);
    }
    if (!sized) {
        errno = stat_error;
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// The pipe responder answers one request at a time and waits with it: it
// makes no call at once.
int open_document_at_once(const char*)
{
    return static_cast<int>(STORAGE_WOULD_WAIT);
}

long long read_document_once(int, void*, std::size_t)
{
    return STORAGE_WOULD_WAIT;
}

long long read_document_at_once(int, void*, std::size_t, long long)
{
    return STORAGE_WOULD_WAIT;
}

bool query_file_size_at_once(const char*, std::uint64_t*)
{
    return false;
}

bool is_in_memory(int)
{
    return false;
}

void learn_file_system(int)
{
}

int confine_reading(const char*)
{
    return ENOSYS;
}

char* current_directory(char* buffer, std::size_t size)
{
    return _getcwd(buffer, static_cast<int>(size));
}

void* allocate_span_buffer(std::size_t size)
{
    return std::malloc(size);
}

void release_span_buffer(void* block)
{
    std::free(block);
}

bool is_path_separator(char c)
{
    return c == '/' || c == '\\';
}

void ignore_broken_pipe()
{
}

bool standard_input_is_listening_socket()
{
    // Windows servers start a FastCGI application on a named pipe, not a
    // listening socket (standard_input_is_fastcgi_pipe).
    return false;
}
