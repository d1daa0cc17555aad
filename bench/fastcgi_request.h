// The request the bench's FastCGI clients send: one Responder request with
// the parameters NAME=VALUE given on their command line, built once into a
// buffer before the clock starts, and the clock and failure they share.
#ifndef FASTCGI_REQUEST_H
#define FASTCGI_REQUEST_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDIN = 5, STDOUT = 6, HEADER = 8, KEEP_CONN = 1 };

struct fastcgi_request {
    const char* program; // named in the messages of a request too large
    unsigned char message[1 << 16];
    size_t length;
};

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

// Appends one record of request id 1 with `length` content bytes, padded
// to 8 bytes.
static void add_record(struct fastcgi_request* request, int type, const unsigned char* content, size_t length)
{
    size_t padding = (8 - length % 8) % 8;
    if (request->length + HEADER + length + padding > sizeof request->message) {
        fprintf(stderr, "%s: parameters too long\n", request->program);
        exit(2);
    }
    unsigned char* at = request->message + request->length;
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
    request->length += HEADER + length + padding;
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

// Builds the request: begin (with `flags`, FCGI_KEEP_CONN or 0), the
// parameters, their end, an empty standard input.
static void build_request(struct fastcgi_request* request, int flags, int count, char** pairs)
{
    const unsigned char begin[8] = {0, 1, (unsigned char)flags, 0, 0, 0, 0, 0};
    static unsigned char params[65535];
    size_t used = 0;
    request->length = 0;
    add_record(request, BEGIN_REQUEST, begin, sizeof begin);
    for (int i = 0; i < count; ++i) {
        const char* equals = strchr(pairs[i], '=');
        if (equals == NULL) {
            fprintf(stderr, "%s: not NAME=VALUE: %s\n", request->program, pairs[i]);
            exit(2);
        }
        size_t name = (size_t)(equals - pairs[i]);
        size_t value = strlen(equals + 1);
        if (used + 8 + name + value > sizeof params) {
            fprintf(stderr, "%s: parameters too long\n", request->program);
            exit(2);
        }
        used += put_length(params + used, name);
        used += put_length(params + used, value);
        memcpy(params + used, pairs[i], name);
        used += name;
        memcpy(params + used, equals + 1, value);
        used += value;
    }
    add_record(request, PARAMS, params, used);
    add_record(request, PARAMS, NULL, 0);
    add_record(request, STDIN, NULL, 0);
}

#endif
