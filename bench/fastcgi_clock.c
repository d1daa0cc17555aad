// Sends one FastCGI Responder request to a responder's unix socket, drains
// the reply, and prints the wall time from sending the request to its
// END_REQUEST record:
//     fastcgi_clock <runs> <socket> NAME=VALUE...
// prints one line per run, each on a connection of its own:
// "<seconds> <stdout_bytes> <app_status> <protocol_status>".
// The request is built once, before the first run; the reply's records are
// read into one 1 MiB buffer whose content is counted, never kept, as a
// reader that drains a pipe does.
#define _GNU_SOURCE
#include "fastcgi_request.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static unsigned char drain[1 << 20];
static struct fastcgi_request request = {.program = "fastcgi_clock"};

// Reads exactly `length` bytes, into `into` or, when null, into the drain.
static int read_exactly(int fd, unsigned char* into, size_t length)
{
    while (length > 0) {
        size_t chunk = length < sizeof drain ? length : sizeof drain;
        ssize_t n = read(fd, into != NULL ? into : drain, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        if (into != NULL) {
            into += n;
        }
        length -= (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fputs("usage: fastcgi_clock <runs> <socket> NAME=VALUE...\n", stderr);
        return 2;
    }
    int runs = atoi(argv[1]);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(argv[2]) >= sizeof address.sun_path) {
        fputs("fastcgi_clock: socket path too long\n", stderr);
        return 2;
    }
    strcpy(address.sun_path, argv[2]);
    build_request(&request, 0, argc - 3, argv + 3);

    for (int run = 0; run < runs; ++run) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) {
            fail("socket");
        }
        if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
            fail("connect");
        }
        double started = now();
        size_t sent = 0;
        while (sent < request.length) {
            ssize_t n = write(fd, request.message + sent, request.length - sent);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail("write");
            }
            sent += (size_t)n;
        }
        long long output = 0;
        long app_status = -1;
        int protocol_status = -1;
        for (;;) {
            unsigned char header[HEADER];
            if (read_exactly(fd, header, HEADER) != 0) {
                fputs("fastcgi_clock: the connection ended before END_REQUEST\n", stderr);
                return 1;
            }
            size_t length = (size_t)header[4] << 8 | header[5];
            if (header[1] == END_REQUEST) {
                unsigned char body[8];
                if (length != sizeof body || read_exactly(fd, body, sizeof body) != 0
                    || read_exactly(fd, NULL, header[6]) != 0) {
                    fputs("fastcgi_clock: a short END_REQUEST record\n", stderr);
                    return 1;
                }
                app_status =
                    (long)(int)((unsigned)body[0] << 24 | (unsigned)body[1] << 16 | (unsigned)body[2] << 8 | body[3]);
                protocol_status = body[4];
                break;
            }
            if (read_exactly(fd, NULL, length + header[6]) != 0) {
                fputs("fastcgi_clock: the connection ended inside a record\n", stderr);
                return 1;
            }
            if (header[1] == STDOUT) {
                output += (long long)length;
            }
        }
        double elapsed = now() - started;
        close(fd);
        printf("%.6f %lld %ld %d\n", elapsed, output, app_status, protocol_status);
    }
    return 0;
}
