// The control flow of a request: read the CGI variables, choose one reply,
// end; and the same in a persistent process, where a failure ends the
// request rather than the process.
#include "dispatch.h"

#include "../delivery/delivery.h"
#include "../platform/platform.h"
#include "../request/request.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

// True when the document path's last segment is "..". The server checked
// PATH_TRANSLATED whole, where "..;size" is an ordinary name inside the
// document folder; cut at the ';', that name would turn into the folder above.
static bool names_parent_folder(const char* path, const char* end)
{
    const std::size_t length = static_cast<std::size_t>(end - path);
    return length >= 2 && end[-1] == '.' && end[-2] == '.' && (length == 2 || is_path_separator(end[-3]));
}

int handle_request(cgi_request& request)
{
    // Each variable read here is one of REQUEST_VARIABLES.
    // PATH_TRANSLATED comes first: without it there is no request at all, and
    // the usage text is the answer whatever else is missing. The split below
    // writes into it: the variables are the request's own to change.
    request.PATH_TRANSLATED = const_cast<char*>(find_variable(request, request_variable::PATH_TRANSLATED));
    if (request.PATH_TRANSLATED == nullptr || request.PATH_TRANSLATED[0] == '\0') {
        report_failure(request, "usage: folia.cgi/<filename>[;size|bytes=<startOffset>-<endOffset>]", false,
                       request.output);
    }
    request.PATH_INFO = require_variable(request, request_variable::PATH_INFO);
    request.SERVER_NAME = require_variable(request, request_variable::SERVER_NAME);
    request.SERVER_PORT = require_variable(request, request_variable::SERVER_PORT);
    request.SCRIPT_NAME = require_variable(request, request_variable::SCRIPT_NAME);
    request.QUERY_STRING = find_variable(request, request_variable::QUERY_STRING);
    const char* const values[] = {request.PATH_TRANSLATED, request.PATH_INFO,   request.SERVER_NAME,
                                  request.SERVER_PORT,     request.SCRIPT_NAME, request.QUERY_STRING};
    for (const char* value : values) {
        if (value == VALUE_HOLDS_NUL) {
            report_failure(request, "invalid request", false, request.output);
        }
    }
    request.debug = request.QUERY_STRING != nullptr && request.QUERY_STRING[0] != '\0';

    if (request.debug) {
        write_debug_dump(request);
    }

    // The suffix is taken from PATH_TRANSLATED only; PATH_INFO serves the
    // link document's URL and nothing else.
    char* separator = std::strchr(request.PATH_TRANSLATED, ';');
    if (separator == nullptr) {
        serve_link_document(request);
        return 0;
    }
    if (request.debug) {
        return 0;
    }
    if (names_parent_folder(request.PATH_TRANSLATED, separator)) {
        report_failure(request, "invalid request", false, request.output);
    }
    *separator = '\0';
    request.document_path = request.PATH_TRANSLATED;
    request.request_suffix = separator + 1;

    if (std::strcmp(request.request_suffix, "size") == 0) {
        serve_size(request);
    } else {
        serve_range(request);
    }
    return 0;
}

int serve_persistent_request(cgi_request& request)
{
    // The record lives in the caller's frame, so it keeps every change made
    // before a jump back to here.
    std::jmp_buf ending;
    request.ending = &ending;
    // A request starts as a CGI process does, with errno 0: a failure that no
    // call set an errno for (a short read of the type tag) reports it.
    errno = 0;
    int status = 0;
    if (setjmp(ending) == 0) {
        status = handle_request(request);
    } else {
        status = request.status;
    }
    request.ending = nullptr;
    release_request(request);
    return status;
}
