// The range reply: an inclusive span of a document's bytes, read whole into
// one buffer and handed to the output stream in one fwrite (one write call
// when it fits the stream's buffer, as every span of the work buffer does).
// Where the request carries large spans on, only the span's first piece is
// read here, and the rest is handed over after it.
#include "../platform/platform.h"
#include "../request/request.h"
#include "delivery.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Reads one offset as "%ld" does in the C locale: white space, an optional
// sign, decimal digits. False when no digit is converted or the value does
// not fit in 32 bits; a wrapped offset would serve the wrong bytes. By hand
// rather than with strtoll, which costs a span request a tenth of its
// instructions in a persistent process.
static bool read_offset(const char* text, char** end, std::int32_t* offset)
{
    const char* at = text;
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) {
        ++at;
    }
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
        ++at;
    }
    if (*at < '0' || *at > '9') {
        *end = const_cast<char*>(text);
        return false;
    }
    // Past 2^31 the value is out of range whatever digits follow; the rest
    // are still read, so that the end is where the number ends.
    constexpr long long LIMIT = 1LL << 31;
    long long value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (value <= LIMIT) {
            value = value * 10 + (*at - '0');
        }
    }
    *end = const_cast<char*>(at);
    value = negative ? -value : value;
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *offset = static_cast<std::int32_t>(value);
    return true;
}

void serve_range(cgi_request& request)
{
    const char* suffix = request.request_suffix;
    static const char PREFIX[] = "bytes=";
    std::int32_t start = 0;
    std::int32_t end = 0;
    char* after = nullptr;
    // Whatever follows the second number is ignored, as the scan pattern
    // "bytes=%ld-%ld" ignores it.
    if (std::strncmp(suffix, PREFIX, sizeof PREFIX - 1) != 0 || !read_offset(suffix + sizeof PREFIX - 1, &after, &start)
        || *after != '-' || !read_offset(after + 1, &after, &end)) {
        report_failure(request, "invalid request", false, request.output);
    }

    // In 64 bits the length cannot overflow, so an inverted span is refused
    // however large its numbers are.
    long long length = static_cast<long long>(end) - start + 1;
    if (length < 1 || length > INT32_MAX) {
        report_failure(request, "invalid length", false, request.output);
    }

    // Spans that fit the work buffer cost no allocation. A larger one is
    // allocated before the document is opened, so a span too large for the
    // memory fails alike for every path.
    const std::size_t wanted = static_cast<std::size_t>(length);
    std::size_t piece = wanted;
    char* buffer = work_buffer;
    if (length > static_cast<long long>(WORK_BUFFER_SIZE)) {
        buffer = acquire_span_buffer(request, wanted, &piece);
        if (buffer == nullptr) {
            report_failure(request, "memory allocation failed", false, request.output);
        }
    }

    // Where storage answers slowly, the type tag's read and the span's
    // first are asked for with the open.
    expect_storage_reads(request, TYPE_TAG_OFFSET, TYPE_TAG_LENGTH, start, piece);
    int fd = open_request_document(request, request.document_path);
    if (fd < 0) {
        report_failure(request, "open", true, request.output);
    }
    if (!check_document_type(request, fd)) {
        report_failure(request, "not a Lamina file", false, request.output);
    }
    // One read may deliver less than it was asked for before the end of the
    // file (Linux hands back at most 0x7ffff000 bytes a call), so reading
    // goes on until the span is full or a read finds the end. A span that
    // stops short at the end, down to nothing at or past it, is no error: the
    // reader learns the count from the bytes it receives. A negative start
    // fails in the first read's seek with EINVAL. The first piece is read
    // before the header, so that every failure up to its read is a failure
    // response.
    long long delivered = read_document_start(request, fd, buffer, piece, start);
    std::size_t count = static_cast<std::size_t>(delivered);
    while (delivered > 0 && count < piece) {
        delivered =
            continue_request_read(request, fd, buffer + count, piece - count, start + static_cast<long long>(count));
        if (delivered < 0) {
            report_failure(request, "read", true, request.output);
        }
        count += static_cast<std::size_t>(delivered);
    }

    std::fputs("Content-type: application/octet-stream\n\n", request.output);
    switch_to_binary(request.output);
    std::size_t written = std::fwrite(buffer, 1, count, request.output);
    if (written < count) {
        // The header is already out on standard output.
        report_failure(request, "fwrite", true, request.errors);
    }
    if (count == piece && piece < wanted) {
        hand_over_span(request, start + static_cast<long long>(piece), wanted - piece);
    }
}
