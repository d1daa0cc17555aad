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
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, HEADER = 8 };

static unsigned char drain[1 << 20];
static unsigned char message[1 << 16];
static size_t message_length;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char* what)
{
    perror(what);
    exit(1);
}

// Appends one record of `length` content bytes, padded to 8 bytes.
static void add_record(int type, const unsigned char* content, size_t length)
{
    size_t padding = (8 - length % 8) % 8;
    if (message_length + HEADER + length + padding > sizeof message) {
        fputs("fastcgi_clock: parameters too long\n", stderr);
        exit(2);
    }
    unsigned char* at = message + message_length;
    at[0] = 1;
    at[1] = (unsigned char)type;
    at[2] = 0;
    at[3] = 1;
    at[4] = (unsigned char)(length >> 8);
    at[5] = (unsigned char)length;
    at[6] = (unsigned char)padding;
    at[7] = 0;
    memcpy(at + HEADER, content, length);
    memset(at + HEADER + length, 0, padding);
    message_length += HEADER + length + padding;
}

static size_t put_length(unsigned char* at, size_t n)
{
    if (n < 128) {
        at[0] = (unsigned char)n;
        return 1;
    }
    at[0] = (unsigned char)((n >> 24) | 0x80);
    at[1] = (unsigned char)(n >> 16);
    at[2] = (unsigned char)(n >> 8);
    at[3] = (unsigned char)n;
    return 4;
}

static void build_request(int count, char** pairs)
{
    static const unsigned char begin[8] = {0, 1, 0, 0, 0, 0, 0, 0};  // Responder, close after
    static unsigned char params[65535];
    size_t used = 0;
    add_record(BEGIN_REQUEST, begin, sizeof begin);
    for (int i = 0; i < count; ++i) {
        const char* equals = strchr(pairs[i], '=');
        if (equals == NULL) {
            fprintf(stderr, "fastcgi_clock: not NAME=VALUE: %s\n", pairs[i]);
            exit(2);
        }
        size_t name = (size_t)(equals - pairs[i]);
        size_t value = strlen(equals + 1);
        if (used + 8 + name + value > sizeof params) {
            fputs("fastcgi_clock: parameters too long\n", stderr);
            exit(2);
        }
        used += put_length(params + used, name);
        used += put_length(params + used, value);
        memcpy(params + used, pairs[i], name);
        used += name;
        memcpy(params + used, equals + 1, value);
        used += value;
    }
    add_record(PARAMS, params, used);
    add_record(PARAMS, NULL, 0);
    add_record(STDIN, NULL, 0);
}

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
    build_request(argc - 3, argv + 3);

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
        while (sent < message_length) {
            ssize_t n = write(fd, message + sent, message_length - sent);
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
                app_status = (long)(int)((unsigned)body[0] << 24 | (unsigned)body[1] << 16 | (unsigned)body[2] << 8
                                         | body[3]);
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
