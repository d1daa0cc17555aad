// POSIX hosts: one stream mode, no share modes; only SIGPIPE needs care.
#include "platform.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void switch_stdout_to_binary()
{
}

int open_document(const char* path)
{
    return open(path, O_RDONLY);
}

long long seek_document(int fd, long long offset)
{
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET);
}

long long read_document(int fd, void* buffer, std::size_t count)
{
    return read(fd, buffer, count);
}

bool query_file_size(const char* path, std::uint64_t* size)
{
    struct stat status;
    if (stat(path, &status) != 0) {
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

char* current_directory(char* buffer, std::size_t size)
{
    return getcwd(buffer, size);
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}
