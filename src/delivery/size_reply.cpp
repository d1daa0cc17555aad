// The size reply: a file's size as 4 raw bytes, least significant first.
#include "../platform/platform.h"
#include "../request/request.h"
#include "delivery.h"

#include <cstdint>

void serve_size(cgi_request& request)
{
    // No open and no type check: any file the path names has a size.
    std::uint64_t size = 0;
    if (!query_request_file_size(request, request.document_path, &size)) {
        report_failure(request, "stat", true, request.output);
    }
    // Byte by byte, so the order is the same on every host; a file of 4 GiB
    // or more gives the low 32 bits.
    const unsigned char body[4] = {
        static_cast<unsigned char>(size),
        static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16),
        static_cast<unsigned char>(size >> 24),
    };
    std::fputs("Content-type: application/octet-stream\n\n", request.output);
    switch_to_binary(request.output);
    if (std::fwrite(body, sizeof body, 1, request.output) != 1) {
        report_failure(request, "fwrite", true, request.errors);
    }
}
