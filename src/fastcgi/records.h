// The record layer as pure work on bytes: whole records out of a stream, a
// request's parameter block turned into variables, and the records a
// responder makes (management answers, a request's end). Nothing here
// touches a socket, the clock or a connection, so that the fuzz target can
// call it directly.
#pragma once

#include "protocol.h"

#include <cstddef>
#include <cstdint>

// A request's parameter block (the name-value pairs of all its FCGI_PARAMS
// records) and its variables: past either the connection is closed. The
// requests a connection carries at once share the same caps.
constexpr std::size_t PARAMS_CAP = std::size_t{2} << 20;
constexpr std::size_t MAX_VARIABLES = 4096;

// Connections one process holds at once, and requests one connection
// carries at once: what FCGI_GET_VALUES answers. On Windows one client at a
// time connects to the named pipe, with one request at a time.
#ifdef _WIN32
constexpr std::size_t MAX_CONNECTIONS = 1;
constexpr std::size_t MAX_CONNECTION_REQUESTS = 1;
#else
constexpr std::size_t MAX_CONNECTIONS = 1024;
constexpr std::size_t MAX_CONNECTION_REQUESTS = 8;
#endif

// One whole record of a stream: its type, request id and content, and the
// bytes it takes in the stream, padding included.
struct record_view {
    unsigned char type = 0;
    unsigned request_id = 0;
    const unsigned char* content = nullptr;
    std::size_t length = 0;
    std::size_t size = 0;
};

enum class record_status {
    whole,   // *record is the next record
    partial, // the bytes end inside the next record
    broken,  // the next record is of another version
};

// The record at the start of `available` bytes at `at`. Inline: it is read
// for every record.
inline record_status read_record(const unsigned char* at, std::size_t available, record_view* record)
{
    if (available < FCGI_HEADER_LEN) {
        return record_status::partial;
    }
    if (at[0] != FCGI_VERSION_1) {
        return record_status::broken;
    }
    const std::size_t length = (std::size_t{at[4]} << 8) | at[5];
    const std::size_t size = FCGI_HEADER_LEN + length + at[6];
    if (available < size) {
        return record_status::partial;
    }
    record->type = at[1];
    record->request_id = (unsigned{at[2]} << 8) | at[3];
    record->content = at + FCGI_HEADER_LEN;
    record->length = length;
    record->size = size;
    return record_status::whole;
}

// Checks that the complete parameter block of `length` bytes at `params` is a
// sequence of whole pairs, no more than MAX_VARIABLES, and turns those of the
// variables the request handling reads (REQUEST_VARIABLES) into NAME=value
// strings in place, in their order, with pointers to them in `variables`
// ending in a null pointer; `variables` has room for MAX_VARIABLES + 1. The
// value of each of those variables goes to `values` at its place in
// REQUEST_VARIABLES (the first where one comes twice, null where it does not
// come, VALUE_HOLDS_NUL where its value holds a NUL byte), the table the
// request handling reads them from. The byte past the block must be
// writable. False when the pairs are broken.
bool make_variables(char* params, std::size_t length, char** variables, const char** values);

// What FCGI_GET_VALUES is answered with: decimal text, each name and value
// shorter than 128 bytes, so that every length is one byte.
struct known_value {
    const char* name;
    const char* value;
};
#ifdef _WIN32
constexpr known_value KNOWN_VALUES[] = {
    {FCGI_MAX_CONNS, "1"},
    {FCGI_MAX_REQS, "1"},
    {FCGI_MPXS_CONNS, "0"},
};
#else
constexpr known_value KNOWN_VALUES[] = {
    {FCGI_MAX_CONNS, "1024"},
    {FCGI_MAX_REQS, "8"},
    {FCGI_MPXS_CONNS, "1"},
};
#endif

constexpr std::size_t text_length(const char* text)
{
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

constexpr std::size_t decimal_value(const char* text)
{
    std::size_t value = 0;
    for (; *text != '\0'; ++text) {
        value = value * 10 + static_cast<std::size_t>(*text - '0');
    }
    return value;
}

static_assert(decimal_value(KNOWN_VALUES[0].value) == MAX_CONNECTIONS, "FCGI_MAX_CONNS is the connection count");
static_assert(decimal_value(KNOWN_VALUES[1].value) == MAX_CONNECTION_REQUESTS,
              "FCGI_MAX_REQS is the request count of a connection");

// The largest FCGI_GET_VALUES_RESULT record: every known name, once.
constexpr std::size_t values_answer_size()
{
    std::size_t size = FCGI_HEADER_LEN;
    for (const known_value& known : KNOWN_VALUES) {
        size += 2 + text_length(known.name) + text_length(known.value);
    }
    return size;
}
constexpr std::size_t VALUES_ANSWER_SIZE = values_answer_size();

// The answer to FCGI_GET_VALUES with `length` bytes of pairs at `content`:
// each name the process knows, once, with its value; the others left out.
// Writes the whole record to `answer` (VALUES_ANSWER_SIZE bytes of room) and
// returns its size; 0 when the pairs are broken.
std::size_t answer_values(const unsigned char* content, std::size_t length, unsigned char* answer);

// The FCGI_UNKNOWN_TYPE record for a management record of `type`.
FCGI_UnknownTypeRecord make_unknown_type(unsigned char type);

// The largest request end: the records that end an answered request, the
// empty FCGI_STDOUT and FCGI_STDERR records and FCGI_END_REQUEST (its end
// record).
constexpr std::size_t REQUEST_END_SIZE = 2 * FCGI_HEADER_LEN + sizeof(FCGI_EndRequestRecord);

// Writes the end of request `request_id` to `end` (REQUEST_END_SIZE bytes of
// room): its empty FCGI_STDOUT record, its empty FCGI_STDERR record when
// `used_stderr`, and FCGI_END_REQUEST with `status`. Returns their size.
std::size_t make_request_end(unsigned char* end, unsigned request_id, int status, bool used_stderr);
