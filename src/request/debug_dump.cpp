// The debug listing: what the program received, for an administrator mapping
// URLs onto CGI variables.
#include "../platform/platform.h"
#include "request.h"

void write_debug_dump(const cgi_request& request)
{
    std::fputs("Content-type: text/plain\n\n--- Debug mode ---\n", stdout);
    std::printf("argc = %d, argv = ", request.argc);
    for (int i = 0; i < request.argc; ++i) {
        if (i > 0) {
            std::fputs(", ", stdout);
        }
        std::fputs(request.argv[i], stdout);
    }
    std::fputs("\n", stdout);

    const char* directory = current_directory(work_buffer, WORK_BUFFER_SIZE);
    std::printf("Current Directory = %s\n", directory != nullptr ? directory : "(null)");

    std::printf("\nPATH_TRANSLATED = %s\n", request.PATH_TRANSLATED);
    std::printf("PATH_INFO       = %s\n", request.PATH_INFO);
    std::printf("SERVER_NAME     = %s\n", request.SERVER_NAME);
    std::printf("SERVER_PORT     = %s\n", request.SERVER_PORT);
    std::printf("SCRIPT_NAME     = %s\n", request.SCRIPT_NAME);
    std::printf("QUERY_STRING    = %s\n", request.QUERY_STRING);
    std::fputs("\n\n", stdout);
}
