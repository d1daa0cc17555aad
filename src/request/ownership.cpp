// What a request holds until it ends, and the one place that releases it.
#include "../platform/platform.h"
#include "request.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

char work_buffer[WORK_BUFFER_SIZE];

// A persistent process keeps one buffer for the spans of up to this size that
// the work buffer cannot hold, so that a reader's run of middling spans costs
// no allocation; a larger span has a buffer of its own for its request only.
constexpr std::size_t KEPT_SPAN_BUFFER_SIZE = std::size_t{1} << 20;

static char* kept_span_buffer;

// Not empty, so that a PATH_TRANSLATED holding a NUL byte is refused as
// such rather than as missing.
const char VALUE_HOLDS_NUL[] = "(holds a NUL byte)";

cgi_request start_request(std::FILE* output, std::FILE* errors, char** variables, int argc, char** argv)
{
    cgi_request request{};
    request.output = output;
    request.errors = errors;
    request.variables = variables;
    request.argc = argc;
    request.argv = argv;
    request.document_fd = -1;
    return request;
}

void end_request(cgi_request& request, int status)
{
    if (request.ending == nullptr) {
        // The exit flushes the streams and releases all the request holds.
        std::exit(status);
    }
    request.status = status;
    std::longjmp(*request.ending, 1);
}

char* acquire_span_buffer(cgi_request& request, std::size_t length, std::size_t* piece)
{
    *piece = length;
    if (request.span_hand_over != nullptr && length > KEPT_SPAN_BUFFER_SIZE) {
        *piece = KEPT_SPAN_BUFFER_SIZE;
        length = KEPT_SPAN_BUFFER_SIZE;
    }
    // A CGI process allocates exactly the span, once, and never frees it.
    if (request.ending != nullptr && length <= KEPT_SPAN_BUFFER_SIZE) {
        if (kept_span_buffer == nullptr) {
            kept_span_buffer = static_cast<char*>(allocate_span_buffer(KEPT_SPAN_BUFFER_SIZE));
        }
        return kept_span_buffer;
    }
    request.span_buffer = static_cast<char*>(allocate_span_buffer(length));
    return request.span_buffer;
}

void hand_over_span(cgi_request& request, long long offset, std::size_t length)
{
    request.span_hand_over(request.span_hand_over_context, request.document_fd, offset, length);
    request.document_fd = -1;
}

bool is_kept_buffer(const char* data, std::size_t size)
{
    const auto inside = [data, size](const char* area, std::size_t area_size) {
        const auto at = reinterpret_cast<std::uintptr_t>(data);
        const auto from = reinterpret_cast<std::uintptr_t>(area);
        return area != nullptr && at >= from && size <= area_size && at - from <= area_size - size;
    };
    return inside(work_buffer, WORK_BUFFER_SIZE) || inside(kept_span_buffer, KEPT_SPAN_BUFFER_SIZE);
}

void release_request(cgi_request& request)
{
    if (request.document_fd >= 0) {
        close_document(request.document_fd);
        request.document_fd = -1;
    }
    release_span_buffer(request.span_buffer);
    request.span_buffer = nullptr;
    // No message or folder name of this request stays for the next one to
    // find.
    if (request.work_buffer_text) {
        std::memset(work_buffer, 0, WORK_BUFFER_SIZE);
        request.work_buffer_text = false;
    }
}
