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

// The deadlines both responders keep, in milliseconds: a connection has
// REQUEST_DEADLINE to bring a request's whole parameters, and every state
// but a kept connection's rest between requests PROGRESS_DEADLINE from its
// last progress (bytes read, or bytes of its output taken). Each responder
// says what starts the clocks in its own way of waiting.
constexpr std::int64_t REQUEST_DEADLINE = 30000;
constexpr std::int64_t PROGRESS_DEADLINE = 30000;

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

// What an FCGI_BEGIN_REQUEST record asks for: its role, and whether the
// connection is kept after the request (FCGI_KEEP_CONN).
struct begin_body {
    unsigned role = 0;
    bool keep = false;
};

// The body of the begin record `record`; false when the record is too short
// to hold one, which breaks the stream.
inline bool read_begin_body(const record_view& record, begin_body* body)
{
    if (record.length < sizeof(FCGI_BeginRequestBody)) {
        return false;
    }
    body->role = (unsigned{record.content[0]} << 8) | record.content[1];
    body->keep = (record.content[2] & FCGI_KEEP_CONN) != 0;
    return true;
}

// What a record of one of a connection's requests means to that request,
// the same in both responders. `params_whole`: its parameters have ended;
// `answering`: its answer has begun (from then on, its own end answers an
// FCGI_ABORT_REQUEST).
enum class request_record {
    params,     // more of its parameters (params_fit says whether they fit)
    params_end, // its parameters are whole: it is ready to be answered
    body_end,   // its body (FCGI_STDIN) has ended
    abort,      // aborted before its answer: it ends at once, with no output
    none,       // nothing: a body's bytes (no reply reads them), parameters
                // after their end, an abort once answering, another type
};
inline request_record read_request_record(const record_view& record, bool params_whole, bool answering)
{
    switch (record.type) {
    case FCGI_PARAMS:
        if (params_whole) {
            return request_record::none;
        }
        return record.length == 0 ? request_record::params_end : request_record::params;
    case FCGI_STDIN:
        return record.length == 0 ? request_record::body_end : request_record::none;
    case FCGI_ABORT_REQUEST:
        return answering ? request_record::none : request_record::abort;
    default:
        return request_record::none;
    }
}

// Whether `more` bytes of parameters fit beside the `held` bytes the
// connection's requests already hold (PARAMS_CAP).
inline bool params_fit(std::size_t held, std::size_t more)
{
    return more <= PARAMS_CAP - held;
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
// shorter than 128 bytes, so that every length is one byte. A responder
// knows the three names FCGI_MAX_CONNS, FCGI_MAX_REQS and FCGI_MPXS_CONNS,
// in that order, each with the value of its own capacities (connection.h,
// pipe_responder.cpp).
struct known_value {
    const char* name;
    const char* value;
};
constexpr std::size_t KNOWN_VALUE_COUNT = 3;
using known_values = known_value[KNOWN_VALUE_COUNT];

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

// Whether `known` names the three names in their order.
constexpr bool names_known_values(const known_values& known)
{
    const char* const names[] = {FCGI_MAX_CONNS, FCGI_MAX_REQS, FCGI_MPXS_CONNS};
    for (std::size_t i = 0; i < KNOWN_VALUE_COUNT; ++i) {
        for (std::size_t at = 0;; ++at) {
            if (known[i].name[at] != names[i][at]) {
                return false;
            }
            if (names[i][at] == '\0') {
                break;
            }
        }
    }
    return true;
}

// The largest FCGI_GET_VALUES_RESULT record of `known`: every name, once.
constexpr std::size_t values_answer_size(const known_values& known)
{
    std::size_t size = FCGI_HEADER_LEN;
    for (const known_value& each : known) {
        size += 2 + text_length(each.name) + text_length(each.value);
    }
    return size;
}

// The answer to FCGI_GET_VALUES with `length` bytes of pairs at `content`:
// each name of `known` asked for, once, with its value; the others left
// out. Writes the whole record to `answer` (values_answer_size(known) bytes
// of room) and returns its size; 0 when the pairs are broken.
std::size_t answer_values(const known_values& known, const unsigned char* content, std::size_t length,
                          unsigned char* answer);

// The FCGI_UNKNOWN_TYPE record for a management record of `type`.
FCGI_UnknownTypeRecord make_unknown_type(unsigned char type);

// The largest answer to a management record (request id 0) of a responder
// that knows `known`.
constexpr std::size_t management_answer_size(const known_values& known)
{
    return values_answer_size(known) > sizeof(FCGI_UnknownTypeRecord) ? values_answer_size(known)
                                                                      : sizeof(FCGI_UnknownTypeRecord);
}

// The answer to the management record `record`: FCGI_GET_VALUES is
// answered from `known` (answer_values), every other type with
// FCGI_UNKNOWN_TYPE. Writes it to `answer` (management_answer_size(known)
// bytes of room) and returns its size; 0 when the pairs asked for are
// broken, which breaks the stream.
std::size_t answer_management(const known_values& known, const record_view& record, unsigned char* answer);

// The largest request end: the records that end an answered request, the
// empty FCGI_STDOUT and FCGI_STDERR records and FCGI_END_REQUEST (its end
// record).
constexpr std::size_t REQUEST_END_SIZE = 2 * FCGI_HEADER_LEN + sizeof(FCGI_EndRequestRecord);

// Writes the end of request `request_id` to `end` (REQUEST_END_SIZE bytes of
// room): its empty FCGI_STDOUT record, its empty FCGI_STDERR record when
// `used_stderr`, and FCGI_END_REQUEST with `status`. Returns their size.
std::size_t make_request_end(unsigned char* end, unsigned request_id, int status, bool used_stderr);
