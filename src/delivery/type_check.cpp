// The document type check: the 4-byte tag at offset 8 of a stored document.
#include "../platform/platform.h"
#include "../request/request.h"
#include "delivery.h"

#include <cerrno>
#include <cstring>

long long read_document_start(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset)
{
    bool in_seek = false;
    const long long delivered = start_request_read(request, fd, buffer, count, offset, &in_seek);
    if (delivered < 0) {
        report_failure(request, in_seek ? "lseek" : "read", true, request.output);
    }
    return delivered;
}

bool check_document_type(cgi_request& request, int fd)
{
    // A file shorter than 12 bytes is a failed read, not a foreign file:
    // errno then holds whatever is current, normally 0.
    char tag[TYPE_TAG_LENGTH];
    if (read_document_start(request, fd, tag, TYPE_TAG_LENGTH, TYPE_TAG_OFFSET)
        != static_cast<long long>(TYPE_TAG_LENGTH)) {
        report_failure(request, "read", true, request.output);
    }
    static const char* const ACCEPTED_TAGS[] = {"WXRB", "ZQN2", "ZQNA"};
    for (const char* accepted : ACCEPTED_TAGS) {
        if (std::memcmp(tag, accepted, TYPE_TAG_LENGTH) == 0) {
            return true;
        }
    }
    // A file whose position does not move as asked (a device such as
    // /dev/zero reads the same at any offset) has no tag at offset 8: its
    // seek fails as it fails where the tag is read after a seek. Only a
    // refused file pays for the seek.
    if (seek_document(fd, TYPE_TAG_OFFSET) != static_cast<long long>(TYPE_TAG_OFFSET)) {
        report_failure(request, "lseek", true, request.output);
    }
    return false;
}
