// The stand-in for gethostbyname in the responder's static link: libfcgi's
// socket opening calls it, and the responder never opens a socket by name.
#include <netdb.h>

extern "C" hostent* __wrap_gethostbyname(const char*)
{
    h_errno = NO_RECOVERY;
    return nullptr;
}
