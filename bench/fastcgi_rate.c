// Sends FastCGI Responder requests one after another on one kept
// connection, each after the last one's END_REQUEST, for a given time, and
// prints how many it completed a second:
//     fastcgi_rate <seconds> <socket path | 127.0.0.1:PORT | [::1]:PORT> NAME=VALUE...
// prints "<requests per second> <stdout bytes per request>". The request is
// built once; the replies' records are read into one buffer and counted,
// never kept. TCP_NODELAY is set on a TCP connection, as web servers do.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, HEADER = 8, KEEP_CONN = 1 };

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

static void add_record(int type, const unsigned char* content, size_t length)
{
    size_t padding = (8 - length % 8) % 8;
    if (message_length + HEADER + length + padding > sizeof message) {
        fprintf(stderr, "fastcgi_rate: the request is too large\n");
        exit(1);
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

static size_t put_length(unsigned char* at, size_t length)
{
    if (length < 128) {
        at[0] = (unsigned char)length;
        return 1;
    }
    at[0] = (unsigned char)(0x80 | length >> 24);
    at[1] = (unsigned char)(length >> 16);
    at[2] = (unsigned char)(length >> 8);
    at[3] = (unsigned char)length;
    return 4;
}

static void build_request(int count, char** pairs)
{
    static const unsigned char begin[8] = {0, 1, KEEP_CONN, 0, 0, 0, 0, 0};
    static unsigned char params[1 << 15];
    size_t length = 0;
    add_record(BEGIN_REQUEST, begin, sizeof begin);
    for (int i = 0; i < count; ++i) {
        const char* equals = strchr(pairs[i], '=');
        if (equals == NULL) {
            fprintf(stderr, "fastcgi_rate: %s is no NAME=VALUE\n", pairs[i]);
            exit(1);
        }
        size_t name = (size_t)(equals - pairs[i]);
        size_t value = strlen(equals + 1);
        if (length + 8 + name + value > sizeof params) {
            fprintf(stderr, "fastcgi_rate: the parameters are too large\n");
            exit(1);
        }
        length += put_length(params + length, name);
        length += put_length(params + length, value);
        memcpy(params + length, pairs[i], name);
        memcpy(params + length + name, equals + 1, value);
        length += name + value;
    }
    add_record(PARAMS, params, length);
    add_record(PARAMS, NULL, 0);
    add_record(STDIN, NULL, 0);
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
    build_request(argc - 3, argv + 3);
    int fd = connect_to(argv[2]);
    size_t pending = 0;
    size_t stdout_bytes = 0;
    long requests = 0;
    double start = now();
    double elapsed = 0;
    do {
        if (write(fd, message, message_length) != (ssize_t)message_length) {
            fail("write");
        }
        stdout_bytes = read_reply(fd, &pending);
        ++requests;
        elapsed = now() - start;
    } while (elapsed < seconds);
    printf("%.1f %zu\n", (double)requests / elapsed, stdout_bytes);
    close(fd);
    return 0;
}
