// The link document: "[folia] ZQNA" and the absolute URL of the request.
#include "../request/request.h"
#include "delivery.h"

#include <cstdlib>
#include <cstring>

// The port is compared by value the way a decimal conversion reads it, so
// "080" and "80abc" count as 80. 64-bit arithmetic saturates instead of
// wrapping, so no number past 32 bits can turn into 80.
static bool is_default_port(const char* port)
{
    return std::strtoll(port, nullptr, 10) == 80;
}

void serve_link_document(cgi_request& request)
{
    std::FILE* out = request.output;
    // The link tag lands at offset 8 of the body, behind the 8-byte prefix,
    // exactly where the type check looks: a stored link document is itself
    // an accepted document.
    std::fputs("Content-type: application/quillmark\n\n[folia] ZQNA\n", out);
    std::fprintf(out, "http://%s", request.SERVER_NAME);
    if (!is_default_port(request.SERVER_PORT)) {
        std::fprintf(out, ":%s", request.SERVER_PORT);
    }
    std::fputs(request.SCRIPT_NAME, out);

    // "/@name/rest" names the document "rest" under "@name": the @-segment
    // moves to the end of the URL. It is written straight from PATH_INFO, so
    // a segment of any length comes out whole.
    const char* path = request.PATH_INFO;
    const char* rest = path[0] != '\0' && path[1] == '@' ? std::strchr(path + 2, '/') : nullptr;
    if (rest != nullptr) {
        std::fprintf(out, "%s%.*s\n", rest, static_cast<int>(rest - (path + 1)), path + 1);
    } else {
        std::fprintf(out, "%s\n", path);
    }
}
