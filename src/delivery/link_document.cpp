// The link document: "[folia] ZQNA" and the absolute URL of the request.
#include "../request/request.h"
#include "delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The port is compared by value the way a decimal conversion reads it, so
// "080" and "80abc" count as 80. 64-bit arithmetic saturates instead of
// wrapping, so no number past 32 bits can turn into 80.
static bool is_default_port(const char* port)
{
    return std::strtoll(port, nullptr, 10) == 80;
}

// Writes `length` bytes of `text` into the URL line. A control character
// (below 0x20, or 0x7F), which web servers decode from %0A and the like and
// pass on, would end the line early or hide in it: it is written
// percent-encoded, "%" and two upper-case hex digits, so that the URL stays
// one line and names the same path once decoded. Every other byte is
// written as it is.
static void put_url_text(std::FILE* out, const char* text, std::size_t length)
{
    const char* run = text;
    const char* const end = text + length;
    for (const char* at = text; at < end; ++at) {
        const auto c = static_cast<unsigned char>(*at);
        if (c < 0x20 || c == 0x7F) {
            std::fwrite(run, 1, static_cast<std::size_t>(at - run), out);
            std::fprintf(out, "%%%02X", c);
            run = at + 1;
        }
    }
    std::fwrite(run, 1, static_cast<std::size_t>(end - run), out);
}

static void put_url_text(std::FILE* out, const char* text)
{
    put_url_text(out, text, std::strlen(text));
}

void serve_link_document(cgi_request& request)
{
    std::FILE* out = request.output;
    // The link tag lands at offset 8 of the body, behind the 8-byte prefix,
    // exactly where the type check looks: a stored link document is itself
    // an accepted document.
    std::fputs("Content-type: application/quillmark\n\n[folia] ZQNA\nhttp://", out);
    put_url_text(out, request.SERVER_NAME);
    if (!is_default_port(request.SERVER_PORT)) {
        std::fputc(':', out);
        put_url_text(out, request.SERVER_PORT);
    }
    put_url_text(out, request.SCRIPT_NAME);

    // "/@name/rest" names the document "rest" under "@name": the @-segment
    // moves to the end of the URL. It is written straight from PATH_INFO, so
    // a segment of any length comes out whole.
    const char* path = request.PATH_INFO;
    const char* rest = path[0] != '\0' && path[1] == '@' ? std::strchr(path + 2, '/') : nullptr;
    if (rest != nullptr) {
        put_url_text(out, rest);
        put_url_text(out, path + 1, static_cast<std::size_t>(rest - (path + 1)));
    } else {
        put_url_text(out, path);
    }
    std::fputc('\n', out);
}
