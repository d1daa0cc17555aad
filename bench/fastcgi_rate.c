// Sends FastCGI Responder requests one after another on one kept
// connection, each after the last one's END_REQUEST, for a given time, and
// prints how many it completed a second:
//     fastcgi_rate <seconds> <socket path | 127.0.0.1:PORT | [::1]:PORT> [--multiplex=N] NAME=VALUE...
// With --multiplex=N, N requests (ids 1 to N) go in one write, and the next
// N once all N have ended: requests multiplexed on one connection.
// prints "<requests per second> <stdout bytes per request>". The request is
// built once; the replies' records are read into one buffer and counted,
// never kept. TCP_NODELAY is set on a TCP connection, as web servers do.
#define _GNU_SOURCE
#include "fastcgi_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static unsigned char drain[1 << 20];
static struct fastcgi_request request = {.program = "fastcgi_rate"};
// The requests of one write: `count` copies of the request, each with its
// own id.
static unsigned char batch[8 * sizeof request.message];
static size_t batch_length;

static void build_batch(int count)
{
    for (int id = 1; id <= count; ++id) {
        unsigned char* copy = batch + batch_length;
        memcpy(copy, request.message, request.length);
        for (size_t at = 0; at < request.length;) {
            copy[at + 2] = (unsigned char)(id >> 8);
            copy[at + 3] = (unsigned char)id;
            at += HEADER + ((size_t)copy[at + 4] << 8 | copy[at + 5]) + copy[at + 6];
        }
        batch_length += request.length;
    }
}

static int connect_to(const char* where)
{
    const char* colon = strrchr(where, ':');
    if (where[0] == '/' || colon == NULL) {
        struct sockaddr_un address = {.sun_family = AF_UNIX};
        if (strlen(where) >= sizeof address.sun_path) {
            fprintf(stderr, "fastcgi_rate: the socket path is too long\n");
            exit(1);
        }
        strcpy(address.sun_path, where);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
            fail("connect");
        }
        return fd;
    }
    char host[64];
    size_t host_length = (size_t)(colon - where);
    if (where[0] == '[') {
        ++where;
        host_length -= 2;
    }
    if (host_length >= sizeof host) {
        fprintf(stderr, "fastcgi_rate: the host is too long\n");
        exit(1);
    }
    memcpy(host, where, host_length);
    host[host_length] = '\0';
    int port = atoi(colon + 1);
    struct sockaddr_in6 six = {.sin6_family = AF_INET6, .sin6_port = htons((unsigned short)port)};
    struct sockaddr_in four = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    int fd = -1;
    if (inet_pton(AF_INET, host, &four.sin_addr) == 1) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&four, sizeof four) != 0) {
            fail("connect");
        }
    } else if (inet_pton(AF_INET6, host, &six.sin6_addr) == 1) {
        fd = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&six, sizeof six) != 0) {
            fail("connect");
        }
    } else {
        fprintf(stderr, "fastcgi_rate: %s is no address\n", host);
        exit(1);
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads one reply to its END_REQUEST; returns its stdout bytes.
static size_t read_reply(int fd, size_t* pending)
{
    size_t stdout_bytes = 0;
    for (;;) {
        size_t at = 0;
        while (*pending - at >= HEADER) {
            const unsigned char* header = drain + at;
            size_t length = ((size_t)header[4] << 8 | header[5]) + header[6];
            if (*pending - at < HEADER + length) {
                break;
            }
            at += HEADER + length;
            if (header[1] == STDOUT) {
                stdout_bytes += length - header[6];
            } else if (header[1] == END_REQUEST) {
                memmove(drain, drain + at, *pending - at);
                *pending -= at;
                return stdout_bytes;
            }
        }
        memmove(drain, drain + at, *pending - at);
        *pending -= at;
        ssize_t got = read(fd, drain + *pending, sizeof drain - *pending);
        if (got <= 0) {
            fail("read");
        }
        *pending += (size_t)got;
    }
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fastcgi_rate <seconds> <socket | host:port> NAME=VALUE...\n");
        return 2;
    }
    double seconds = atof(argv[1]);
    int multiplex = 1;
    int first_pair = 3;
    if (argc > 3 && strncmp(argv[3], "--multiplex=", 12) == 0) {
        multiplex = atoi(argv[3] + 12);
        first_pair = 4;
        if (multiplex < 1 || multiplex > 8) {
            fprintf(stderr, "fastcgi_rate: --multiplex takes 1 to 8\n");
            return 2;
        }
    }
    build_request(&request, KEEP_CONN, argc - first_pair, argv + first_pair);
    build_batch(multiplex);
    int fd = connect_to(argv[2]);
    size_t pending = 0;
    size_t stdout_bytes = 0;
    long requests = 0;
    double start = now();
    double elapsed = 0;
    do {
        if (write(fd, batch, batch_length) != (ssize_t)batch_length) {
            fail("write");
        }
        // The replies' records may interleave: their bytes together, a
        // request's share of them.
        size_t together = 0;
        for (int reply = 0; reply < multiplex; ++reply) {
            together += read_reply(fd, &pending);
        }
        stdout_bytes = together / (size_t)multiplex;
        requests += multiplex;
        elapsed = now() - start;
    } while (elapsed < seconds);
    printf("%.1f %zu\n", (double)requests / elapsed, stdout_bytes);
    close(fd);
    return 0;
}
