// Request handling: the CGI request record, the one way of failing, what a
// request holds until it ends, and the work buffer that the replies share.
#pragma once

#include "../platform/platform.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t WORK_BUFFER_SIZE = 8192;

// One static area for the whole run, used by one user at a time: a failure
// message being composed, the current directory of the debug listing, and the
// read buffer of spans of up to WORK_BUFFER_SIZE bytes.
extern char work_buffer[WORK_BUFFER_SIZE];

// The calls on a document that may wait for its storage.
enum class storage_call : unsigned char {
    none,
    open,       // open_document of the path
    read_start, // the first read at an offset (read_document_start)
    read_at,    // read_document_at, the rest of a short first read
    size,       // query_file_size of the path
    piece,      // read_document_at of a span's next piece (the responder's)
};

// One such call: what was asked, and what a storage worker got for it.
struct storage_answer {
    storage_call call = storage_call::none;
    long long offset = 0;
    std::size_t count = 0;
    // The descriptor, the bytes delivered or the size; -1 for a failure,
    // with its errno in `error` (and, for read_start, whether the seek failed).
    long long value = -1;
    int error = 0;
    bool in_seek = false;
    // A read's bytes, in memory of the answer's own (malloc).
    char* data = nullptr;
};

constexpr std::size_t PLANNED_CALLS = 8;

// Where a persistent process answers requests in a loop that must not wait:
// each call on a document is made at once where it can be, and where it
// would wait the request ends with WAITS_FOR_STORAGE, `wanted` naming the
// call. A worker makes it (make_storage_call), its answer joins `made`, and
// the request is answered again from the start: the calls it made before
// take their answers from `made`, in any order, so every run takes the same
// path as one whose calls all waited, and the last run gives the reply.
struct storage_plan {
    storage_answer wanted;
    // Open and size: the document path, of this length (the request's
    // variables are as they came again once the run has ended).
    const char* wanted_path = nullptr;
    std::size_t wanted_path_length = 0;
    int wanted_fd = -1; // the reads: the open document
    storage_answer made[PLANNED_CALLS];
    std::size_t made_count = 0;
    // The reads that the run expects to make once its document is open
    // (expect_storage_reads): its type tag's, then its span's first. Where
    // the open would wait, the worker that opens makes the first at once
    // (`chained`), and where the open or the tag's read would wait, the
    // span's is made beside them (`also`): storage answers all in one wait.
    storage_answer expected_first;
    storage_answer expected;
    storage_answer chained;
    storage_answer also;
    // The answer of the open holds the document between two runs, until
    // a run takes it.
    bool holds_document = false;
};

// The status of a request that ended to wait for storage (above).
constexpr int WAITS_FOR_STORAGE = 1;

// One request: how it reached the program, the six CGI values as the
// variables hold them (borrowed, never copied), what is derived from them,
// and what the request holds until it ends. The entry fills in the first
// group; the replies never learn how the process was started.
struct cgi_request {
    // The reply's standard output and standard error: the process's own in
    // CGI mode, the request's output and error streams in FastCGI mode.
    std::FILE* output;
    std::FILE* errors;
    // NAME=value strings ending in a null pointer; null for the process
    // environment.
    char** variables;
    // Where the caller has found them in `variables` already: the value of
    // each of REQUEST_VARIABLES, at its place there (null where unset, the
    // first where one comes twice); null for a look-up in `variables`.
    const char* const* variable_values;
    int argc;
    char** argv;
    // Null in CGI mode, where a request ends with the process. A persistent
    // process waits here for the end of a request that failed, with its
    // status in `status`. The jump crosses only frames without destructors
    // (the ctest "unwinding" finds any in the request handling's objects).
    std::jmp_buf* ending;
    int status;
    // Where the rest of a large span is handed over: null where a span is
    // read whole before its header. Otherwise it takes its context, the open
    // document, the offset of the first byte past the span's first piece and
    // the count of bytes still to send, and sends them as its connection
    // drains, after the request.
    void (*span_hand_over)(void* context, int fd, long long offset, std::size_t length);
    void* span_hand_over_context;
    // Null where every call on a document is made here and may wait (the CGI
    // program, the pipe responder); else the request's plan (above).
    storage_plan* storage;

    char* PATH_TRANSLATED;
    const char* PATH_INFO;
    const char* SERVER_NAME;
    const char* SERVER_PORT;
    const char* SCRIPT_NAME;
    const char* QUERY_STRING; // null when unset
    bool debug;               // QUERY_STRING set and not empty
    // Set only when PATH_TRANSLATED holds a ';' outside debug mode. The split
    // happens in place: the first ';' becomes the end of document_path, so
    // PATH_TRANSLATED reads as the document path from then on.
    const char* document_path;
    const char* request_suffix;

    // Held until the request ends: the open document (-1 for none) and a span
    // buffer of the request's own (null for none).
    int document_fd;
    char* span_buffer;
    // Set once a failure message or the current directory is composed in
    // the work buffer, which release_request then clears.
    bool work_buffer_text;
};

// The CGI variables the request handling reads (handle_request), and the
// only ones: a persistent process may hand it these alone, every occurrence
// in the order received.
constexpr const char* REQUEST_VARIABLES[] = {"PATH_TRANSLATED", "PATH_INFO",   "SERVER_NAME",
                                             "SERVER_PORT",     "SCRIPT_NAME", "QUERY_STRING"};
constexpr std::size_t REQUEST_VARIABLE_COUNT = sizeof REQUEST_VARIABLES / sizeof REQUEST_VARIABLES[0];
// Their places in REQUEST_VARIABLES.
enum class request_variable : unsigned char {
    PATH_TRANSLATED,
    PATH_INFO,
    SERVER_NAME,
    SERVER_PORT,
    SCRIPT_NAME,
    QUERY_STRING,
};

constexpr bool is_named(request_variable variable, const char* name)
{
    const char* text = REQUEST_VARIABLES[static_cast<std::size_t>(variable)];
    while (*text != '\0' && *text == *name) {
        ++text;
        ++name;
    }
    return *text == *name;
}
static_assert(is_named(request_variable::PATH_TRANSLATED, "PATH_TRANSLATED")
                  && is_named(request_variable::PATH_INFO, "PATH_INFO")
                  && is_named(request_variable::SERVER_NAME, "SERVER_NAME")
                  && is_named(request_variable::SERVER_PORT, "SERVER_PORT")
                  && is_named(request_variable::SCRIPT_NAME, "SCRIPT_NAME")
                  && is_named(request_variable::QUERY_STRING, "QUERY_STRING") && REQUEST_VARIABLE_COUNT == 6,
              "request_variable follows REQUEST_VARIABLES");

// What a persistent process puts in `variable_values` for a variable whose
// value holds a NUL byte: as a string the value would end there and name
// something the request did not ask for, so the request is refused as an
// invalid one (handle_request). Known by its address; its text is never
// read.
extern const char VALUE_HOLDS_NUL[];

// A request record for `output`, `errors` and `variables`, holding nothing.
cgi_request start_request(std::FILE* output, std::FILE* errors, char** variables, int argc, char** argv);

// Writes the 599 failure response for `message` to `stream` and ends the
// request with status -1. With `with_error_number`, the current errno and its
// text are appended as "message: Error N (text)".
[[noreturn]] void report_failure(cgi_request& request, const char* message, bool with_error_number, std::FILE* stream);

// The value of a CGI variable in the process environment or in the
// request's `variables`, or null when it is not set.
const char* find_listed_variable(const cgi_request& request, request_variable variable);

// The value of a CGI variable, or null when it is not set: from the table of
// values where the caller made one (a persistent process, once per request).
inline const char* find_variable(const cgi_request& request, request_variable variable)
{
    if (request.variable_values != nullptr) {
        return request.variable_values[static_cast<std::size_t>(variable)];
    }
    return find_listed_variable(request, variable);
}

// Ends the request with the failure response for a required variable that
// is not set.
[[noreturn]] void report_missing_variable(cgi_request& request, request_variable variable);

// The value of a CGI variable that must be set; an empty value is returned
// as it is. An unset variable ends the request with its failure response.
inline const char* require_variable(cgi_request& request, request_variable variable)
{
    const char* value = find_variable(request, variable);
    if (value == nullptr) {
        report_missing_variable(request, variable);
    }
    return value;
}

// The debug listing of what the program received.
void write_debug_dump(cgi_request& request);

// Ends the request with `status`: the process exit in CGI mode, the jump to
// `ending` in a persistent process.
[[noreturn]] void end_request(cgi_request& request, int status);

// A buffer for a span of `length` bytes, larger than the work buffer, held
// until the request ends; null when memory is short. `*piece` receives the
// bytes it holds: the whole span, or, where the request has a span_hand_over,
// at most the buffer kept between requests, and the rest goes to
// hand_over_span.
char* acquire_span_buffer(cgi_request& request, std::size_t length, std::size_t* piece);

// Hands the rest of the span being served, `length` bytes from `offset` of
// the open document, to the request's span_hand_over; the document goes with
// it.
void hand_over_span(cgi_request& request, long long offset, std::size_t length);

// Whether `size` bytes at `data` lie in a buffer that the request handling
// keeps between requests (the work buffer, the kept span buffer), so that
// they stay as they are until the next request begins.
bool is_kept_buffer(const char* data, std::size_t size);

// The request's calls on documents, made as its `storage` says (above).
// Opens the document at `path` for the rest of the request; -1 with errno set
// when it cannot be opened.
int open_request_document(cgi_request& request, const char* path);
// The first read of the open document `fd` at `offset` (read_document_from);
// -1 with errno, and `*in_seek` where the seek failed. The first run of a
// request whose bytes are in memory makes one call here; start_planned_read
// does the rest.
long long start_planned_read(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset,
                             bool* in_seek);
inline long long start_request_read(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset,
                                    bool* in_seek)
{
    if (request.storage != nullptr && request.storage->made_count == 0) {
        const long long delivered = read_document_at_once(fd, buffer, count, offset);
        if (delivered > 0) {
            *in_seek = false;
            return delivered;
        }
    }
    return start_planned_read(request, fd, buffer, count, offset, in_seek);
}
// The reads that the request will make once its document is open, the type
// tag's and then the span's first, so that storage may be asked for all at
// once.
inline void expect_storage_reads(cgi_request& request, long long tag_offset, std::size_t tag_count, long long offset,
                                 std::size_t count)
{
    if (request.storage != nullptr) {
        storage_plan& plan = *request.storage;
        plan.expected_first.call = storage_call::read_start;
        plan.expected_first.offset = tag_offset;
        plan.expected_first.count = tag_count;
        plan.expected.call = storage_call::read_start;
        plan.expected.offset = offset;
        plan.expected.count = count;
    }
}
// read_document_at on the open document.
long long continue_request_read(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset);
// query_file_size of `path`.
bool query_request_file_size(cgi_request& request, const char* path, std::uint64_t* size);

// The first read of up to `count` bytes at `offset` of `fd`: one positioned
// read, and where it finds no bytes, a seek and a read, so that a failure is
// named after the call that fails. The count delivered, or -1 with errno
// and `*in_seek` set where the seek failed. With `at_once`, the reads are
// the at-once ones, and STORAGE_WOULD_WAIT comes back where one would wait.
long long read_document_from(int fd, void* buffer, std::size_t count, long long offset, bool at_once, bool* in_seek);

// Makes the call `answer` names, as it waits, and fills in its answer:
// `path` for an open or a size, `fd` for a read, whose bytes go to memory
// of the answer's own. Any thread may make it.
void make_storage_call(storage_answer& answer, const char* path, int fd);

// Keeps `answer`, that of a call the request waited for (its plan's
// wanted, or a call made beside it), with the plan's answers made, and
// empties it.
void keep_storage_answer(storage_plan& plan, storage_answer& answer);

// Gives back what the plan's answers hold (their bytes, the document held
// between two runs) and empties it.
void clear_storage_plan(storage_plan& plan);

// Releases what the request holds: the one place a persistent process ends
// every request, replied or failed. A CGI process leaves it to its exit.
// Text the request composed in the work buffer is cleared; a span's bytes
// there stay, as a larger span's stay in the kept span buffer: they are the
// document's, which any reader may ask for.
void release_request(cgi_request& request);
