// The failure response and the lookup of CGI variables.
#include "request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void report_failure(cgi_request& request, const char* message, bool with_error_number, std::FILE* stream)
{
    if (with_error_number) {
        // errno first: nothing may run between the failed call and this read.
        int error_number = errno;
        request.work_buffer_text = true;
        std::snprintf(work_buffer, WORK_BUFFER_SIZE, "%s: Error %d (%s)", message, error_number,
                      std::strerror(error_number));
        message = work_buffer;
    }
    // Status 599 tells the web server that the program failed; the message
    // travels in the reason text as well as in the body, because some servers
    // drop the reason text.
    std::fprintf(stream, "Content-type: text/plain\nStatus: 599 CGI Error - [%s]\n\nfolia.cgi: %s\n", message, message);
    end_request(request, -1);
}

const char* find_listed_variable(const cgi_request& request, request_variable variable)
{
    const char* name = REQUEST_VARIABLES[static_cast<std::size_t>(variable)];
    if (request.variables == nullptr) {
        return std::getenv(name);
    }
    const std::size_t length = std::strlen(name);
    for (char** each = request.variables; *each != nullptr; ++each) {
        // The first letter rules out most of a web server's two dozen
        // parameters without a call.
        if ((*each)[0] == name[0] && std::strncmp(*each, name, length) == 0 && (*each)[length] == '=') {
            return *each + length + 1;
        }
    }
    return nullptr;
}

void report_missing_variable(cgi_request& request, request_variable variable)
{
    request.work_buffer_text = true;
    std::snprintf(work_buffer, WORK_BUFFER_SIZE, "required environment variable %s not defined",
                  REQUEST_VARIABLES[static_cast<std::size_t>(variable)]);
    report_failure(request, work_buffer, false, request.output);
}
