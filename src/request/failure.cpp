// The failure response and the lookup of required CGI variables.
#include "request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

char work_buffer[WORK_BUFFER_SIZE];

void report_failure(const char* message, bool with_error_number, std::FILE* stream)
{
    if (with_error_number) {
        // errno first: nothing may run between the failed call and this read.
        int error_number = errno;
        std::snprintf(work_buffer, WORK_BUFFER_SIZE, "%s: Error %d (%s)", message, error_number,
                      std::strerror(error_number));
        message = work_buffer;
    }
    // Status 599 tells the web server that the program failed; the message
    // travels in the reason text as well as in the body, because some servers
    // drop the reason text.
    std::fprintf(stream, "Content-type: text/plain\nStatus: 599 CGI Error - [%s]\n\nfolia.cgi: %s\n", message,
                 message);
    std::exit(-1);
}

const char* require_variable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr) {
        std::snprintf(work_buffer, WORK_BUFFER_SIZE, "required environment variable %s not defined", name);
        report_failure(work_buffer, false, stdout);
    }
    return value;
}
