// folia.cgi: delivers Lamina documents over CGI/1.1, one request per process,
// or as a FastCGI responder, many requests per process.
#include "dispatch/dispatch.h"
#include "platform/platform.h"
#include "request/request.h"
#include "version.h"
#ifdef FOLIA_FASTCGI
#ifdef _WIN32
#include "fastcgi/pipe_responder.h"
#else
#include "fastcgi/responder.h"
#endif
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Exactly the header a byte reply writes before its body and a full work
// buffer, so that every span the work buffer serves leaves in one write. No
// larger: stdio fills the buffer before it writes a larger body straight
// through, and a fill of more than 8 KiB takes glibc's string-instruction
// copy, about 8,000 instructions more by callgrind's count.
constexpr std::size_t OUTPUT_BUFFER_SIZE = WORK_BUFFER_SIZE + sizeof "Content-type: application/octet-stream\n\n" - 1;

// Standard output's buffer: static, so that the stream allocates nothing and
// asks nothing of the descriptor before the first write. A reply that fits
// leaves in one write at exit.
static char output_buffer[OUTPUT_BUFFER_SIZE];

// "folia.cgi --version" run by hand names the build. Never a request: every
// server sets GATEWAY_INTERFACE, and one that passes arguments sets
// QUERY_STRING too, which makes the debug listing.
static bool asked_for_version(int argc, char** argv)
{
    static constexpr const char* cgi_variables[] = {"GATEWAY_INTERFACE", "QUERY_STRING", "PATH_TRANSLATED", "PATH_INFO",
                                                    "SERVER_NAME",       "SERVER_PORT",  "SCRIPT_NAME"};
    if (argc != 2 || std::strcmp(argv[1], "--version") != 0) {
        return false;
    }
    for (const char* name : cgi_variables) {
        if (std::getenv(name) != nullptr) {
            return false;
        }
    }
    return true;
}

int main(int argc, char** argv)
{
    if (asked_for_version(argc, argv)) {
        std::printf("folia.cgi %s\n", FOLIA_VERSION);
        return 0;
    }
    // Process set-up, before the request: C allows setvbuf only on a stream
    // that has not been used yet.
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    // A reader that has gone away must show up as a failed write, not as a
    // death by SIGPIPE: in a byte reply it is reported, and a text reply,
    // flushed at exit, still ends with the status its request gives.
    ignore_broken_pipe();
    // The document folders, where the process may read and nothing else:
    // set once, for the process and every thread it starts. Unset, it reads
    // whatever its user may read, as it always has.
    const char* folders = std::getenv("FOLIA_DOCUMENT_ROOT");
    const int confinement_error = folders != nullptr ? confine_reading(folders) : 0;
#ifdef FOLIA_FASTCGI
#ifdef _WIN32
    // IIS and mod_fcgid start a responder with the server end of a named
    // pipe as standard input and no standard output or error.
    if (standard_input_is_fastcgi_pipe()) {
        // Windows has no confinement: a responder asked for one does not start.
        return confinement_error != 0 ? 1 : serve_fastcgi_pipe(argc, argv);
    }
#else
    // FastCGI process managers start a responder with its listening socket
    // as standard input; every other start is a CGI request.
    if (standard_input_is_listening_socket()) {
        if (confinement_error != 0) {
            std::fprintf(stderr, "folia.cgi: FOLIA_DOCUMENT_ROOT: no confinement to \"%s\": Error %d (%s)\n", folders,
                         confinement_error, std::strerror(confinement_error));
            return 1;
        }
        return serve_fastcgi_on_standard_input(argc, argv);
    }
#endif
#endif
    cgi_request request = start_request(stdout, stderr, nullptr, argc, argv);
    if (confinement_error != 0) {
        // A request that the confinement asked for is never served without it.
        errno = confinement_error;
        report_failure(request, "FOLIA_DOCUMENT_ROOT: no confinement", true, stdout);
    }
    return handle_request(request);
}
