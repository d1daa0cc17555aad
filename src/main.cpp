// folia.cgi: delivers Lamina documents over CGI/1.1, one request per process.
#include "request/request.h"

int main(int argc, char** argv)
{
    return handle_request(argc, argv);
}
