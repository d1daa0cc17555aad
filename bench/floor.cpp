// The floor of a CGI reply: a static C++ program that writes one fixed header
// with one system call and exits. What it costs is the cost of starting and
// ending a process; folia.cgi's replies are measured against it.
#include <unistd.h>

int main()
{
    static const char HEADER[] = "Content-type: application/octet-stream\n\n";
    return write(1, HEADER, sizeof HEADER - 1) == static_cast<ssize_t>(sizeof HEADER - 1) ? 0 : 1;
}
