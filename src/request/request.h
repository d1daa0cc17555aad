// Request handling: the CGI request record, the one way of failing, and the
// work buffer that the replies share.
#pragma once

#include <cstddef>
#include <cstdio>

constexpr std::size_t WORK_BUFFER_SIZE = 8192;

// One static area for the whole run, used by one user at a time: a failure
// message being composed, the current directory of the debug listing, and the
// read buffer of spans of up to WORK_BUFFER_SIZE bytes.
extern char work_buffer[WORK_BUFFER_SIZE];

// The six CGI values as the environment holds them (borrowed, never copied)
// and what is derived from them.
struct cgi_request {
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
    int argc;
    char** argv;
};

// Writes the 599 failure response for `message` to `stream` and ends the
// process with exit status -1. With `with_error_number`, the current errno
// and its text are appended as "message: Error N (text)".
[[noreturn]] void report_failure(const char* message, bool with_error_number, std::FILE* stream);

// The value of a CGI variable that must be set; an empty value is returned
// as it is. An unset variable ends the run with its failure response.
const char* require_variable(const char* name);

// The debug listing of what the program received.
void write_debug_dump(const cgi_request& request);

// One request's whole control flow: reads the request, writes one reply and
// returns the exit status 0; every failure ends the process instead. The
// process set-up (stream buffer, signals) is the entry's.
int handle_request(int argc, char** argv);
