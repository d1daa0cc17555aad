// The least a FastCGI responder can do for a request: started as a process
// manager starts a responder (its listening socket as standard input), it
// takes one connection at a time, reads records until a request's parameters
// end, and answers every request with one write of a reply made at its start
// (the octet-stream header and 8192 bytes, as a span of 8192 bytes is
// answered), keeping the connection when the request asks. No file is
// opened and nothing is parsed beyond the record headers, so its CPU time per
// request is what the kernel's hand-offs with the client cost: the floor of
// any responder's.
//     fastcgi_floor
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { HEADER = 8, SPAN = 8192, BEGIN_REQUEST = 1, END_REQUEST = 3, PARAMS = 4, STDOUT = 6 };

static const char REPLY_HEADER[] = "Content-type: application/octet-stream\n\n";

static unsigned char input[1 << 17];
static unsigned char reply[HEADER + sizeof REPLY_HEADER - 1 + HEADER + SPAN + HEADER + HEADER + 8];

// A record header of request 1 at `at`; returns the place after it.
static unsigned char* record(unsigned char* at, int type, size_t length)
{
    const unsigned char header[HEADER] = {
        1, (unsigned char)type, 0, 1, (unsigned char)(length >> 8), (unsigned char)length, 0, 0};
    memcpy(at, header, HEADER);
    return at + HEADER;
}

static void make_reply(void)
{
    unsigned char* at = record(reply, STDOUT, sizeof REPLY_HEADER - 1);
    memcpy(at, REPLY_HEADER, sizeof REPLY_HEADER - 1);
    at = record(at + sizeof REPLY_HEADER - 1, STDOUT, SPAN);
    at = record(at + SPAN, STDOUT, 0);
    // END_REQUEST: application status 0, request complete.
    record(at, END_REQUEST, 8);
}

// Answers the requests of one connection; returns when it ends or asks for
// no more.
static void serve(int connection)
{
    size_t held = 0;
    for (;;) {
        size_t at = 0;
        int complete = 0;
        int keep = 0;
        while (!complete) {
            while (!complete && held - at >= HEADER) {
                const unsigned char* r = input + at;
                const size_t length = ((size_t)r[4] << 8 | r[5]) + r[6];
                if (held - at < HEADER + length) {
                    break;
                }
                if (r[1] == BEGIN_REQUEST && length >= 3) {
                    keep = (r[HEADER + 2] & 1) != 0;
                }
                complete = r[1] == PARAMS && length == 0;
                at += HEADER + length;
            }
            if (complete) {
                break;
            }
            if (at > 0) {
                memmove(input, input + at, held - at);
                held -= at;
                at = 0;
            }
            const ssize_t got = read(connection, input + held, sizeof input - held);
            if (got <= 0) {
                return;
            }
            held += (size_t)got;
        }
        // The rest (the empty STDIN record, say) is read before the next
        // request's records.
        memmove(input, input + at, held - at);
        held -= at;
        if (write(connection, reply, sizeof reply) != (ssize_t)sizeof reply || !keep) {
            return;
        }
    }
}

int main(void)
{
    make_reply();
    for (;;) {
        const int connection = accept(0, NULL, NULL);
        if (connection < 0) {
            perror("fastcgi_floor: accept");
            return 1;
        }
        serve(connection);
        close(connection);
    }
}
