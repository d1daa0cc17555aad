// The debug listing: what the program received, for an administrator mapping
// URLs onto CGI variables.
#include "../platform/platform.h"
#include "request.h"

// Prints the arguments, the current directory and the CGI values as plain text, header first.
// handle_request calls it before splitting PATH_TRANSLATED, so a suffix such as ";size" still
// shows; a path without ';' then goes on to the link document.
void write_debug_dump(cgi_request& request)
{
    std::FILE* out = request.output;
    std::fputs("Content-type: text/plain\n\n--- Debug mode ---\n", out);
    std::fprintf(out, "argc = %d, argv = ", request.argc);
    for (int i = 0; i < request.argc; ++i) {
        if (i > 0) {
            std::fputs(", ", out);
        }
        std::fputs(request.argv[i], out);
    }
    std::fputs("\n", out);

    request.work_buffer_text = true;
    // A path that needs more than 8192 bytes with its terminator gives null, which %s must not
    // receive.
    const char* directory = current_directory(work_buffer, WORK_BUFFER_SIZE);
    std::fprintf(out, "Current Directory = %s\n", directory != nullptr ? directory : "(null)");

    // None of these is null: handle_request has ended the request for an unset one, and debug mode
    // needs a non-empty QUERY_STRING.
    std::fprintf(out, "\nPATH_TRANSLATED = %s\n", request.PATH_TRANSLATED);
    std::fprintf(out, "PATH_INFO       = %s\n", request.PATH_INFO);
    std::fprintf(out, "SERVER_NAME     = %s\n", request.SERVER_NAME);
    std::fprintf(out, "SERVER_PORT     = %s\n", request.SERVER_PORT);
    std::fprintf(out, "SCRIPT_NAME     = %s\n", request.SCRIPT_NAME);
    std::fprintf(out, "QUERY_STRING    = %s\n", request.QUERY_STRING);
    std::fputs("\n\n", out);
}
