// The document type check: the 4-byte tag at offset 8 of a stored document.
#include "../platform/platform.h"
#include "../request/request.h"
#include "delivery.h"

#include <cstring>

bool check_document_type(cgi_request& request, int fd)
{
    if (seek_document(fd, TYPE_TAG_OFFSET) != TYPE_TAG_OFFSET) {
        report_failure(request, "lseek", true, request.output);
    }
    // A file shorter than 12 bytes is a failed read, not a foreign file:
    // errno then holds whatever is current, normally 0.
    char tag[TYPE_TAG_LENGTH];
    if (read_document(fd, tag, TYPE_TAG_LENGTH) != static_cast<long long>(TYPE_TAG_LENGTH)) {
        report_failure(request, "read", true, request.output);
    }
    static const char* const ACCEPTED_TAGS[] = {"WXRB", "ZQN2", "ZQNA"};
    for (const char* accepted : ACCEPTED_TAGS) {
        if (std::memcmp(tag, accepted, TYPE_TAG_LENGTH) == 0) {
            return true;
        }
    }
    return false;
}
