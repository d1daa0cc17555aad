// Fuzz target over the FastCGI responder: every input is the whole byte
// stream of one connection, sent by a client thread to a responder serving
// in this process; then SIGTERM ends the responder as it ends a real one.
//
// Whatever the stream holds, the responder must answer with well-formed
// records (version 1, of the types a responder sends, every request ended
// with status 0 or -1, or refused by role or as a second request), close
// the connection, and return 0 after SIGTERM holding the descriptors it held
// before the input.
#include "fastcgi/responder.h"

#include "fastcgi/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::string socket_name;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_fastcgi: %s\n", what);
    std::abort();
}

std::set<std::string> open_descriptors()
{
    std::set<std::string> names;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        fail("cannot read /proc/self/fd");
    }
    const int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) < 0) {
            continue;
        }
        names.insert(std::string(entry->d_name) + " " + target);
    }
    closedir(folder);
    return names;
}

sockaddr_un address()
{
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // An abstract name: nothing in the file system to clean up.
    std::memcpy(where.sun_path + 1, socket_name.data(), socket_name.size());
    return where;
}

socklen_t address_length()
{
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
}

// Checks that `reply` is a sequence of whole records a responder may send.
void check_records(const std::string& reply)
{
    std::size_t at = 0;
    while (at < reply.size()) {
        if (reply.size() - at < FCGI_HEADER_LEN) {
            fail("a record header cut short");
        }
        const auto* header = reinterpret_cast<const unsigned char*>(reply.data() + at);
        if (header[0] != FCGI_VERSION_1) {
            fail("a record of another version");
        }
        const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
        const std::size_t padding = header[6];
        if (reply.size() - at - FCGI_HEADER_LEN < length + padding) {
            fail("a record's content cut short");
        }
        const unsigned char* content = header + FCGI_HEADER_LEN;
        switch (header[1]) {
        case FCGI_STDOUT:
        case FCGI_STDERR:
        case FCGI_GET_VALUES_RESULT:
        case FCGI_UNKNOWN_TYPE:
            break;
        case FCGI_END_REQUEST: {
            if (length != sizeof(FCGI_EndRequestBody)) {
                fail("an end record of another length");
            }
            const std::uint32_t status = (std::uint32_t{content[0]} << 24) | (std::uint32_t{content[1]} << 16)
                                         | (std::uint32_t{content[2]} << 8) | content[3];
            const bool complete = content[4] == FCGI_REQUEST_COMPLETE && (status == 0 || status == 0xffffffffu);
            // The library refuses a second request on a busy connection.
            const bool refused = (content[4] == FCGI_UNKNOWN_ROLE || content[4] == FCGI_CANT_MPX_CONN) && status == 0;
            if (!complete && !refused) {
                fail("a request ended with a status the program never gives");
            }
            break;
        }
        default:
            fail("a record of a type a responder does not send");
        }
        at += FCGI_HEADER_LEN + length + padding;
    }
}

// The web server's side: connects, sends the input, half-closes, reads
// until the responder closes the connection, then stops the responder.
void client(const std::uint8_t* data, std::size_t size, pthread_t responder, std::string* reply)
{
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where = address();
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&where), address_length()) != 0) {
        fail("cannot connect");
    }
    // The responder may close the connection before it has read it all.
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(sock, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(sock, SHUT_WR);
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        reply->append(buffer, static_cast<std::size_t>(n));
    }
    close(sock);
    pthread_kill(responder, SIGTERM);
}

} // namespace

extern "C" {

int LLVMFuzzerInitialize(int*, char***)
{
    socket_name = "folia-fuzz-fastcgi-" + std::to_string(getpid());
    // Reports of lost connections go to standard error; the reader here may
    // close before the reply is read, so a write may raise SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::set<std::string> before = open_descriptors();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where = address();
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&where), address_length()) != 0
        || listen(listener, 1) != 0) {
        fail("cannot listen");
    }

    std::string reply;
    std::thread web_server(client, data, size, pthread_self(), &reply);
    static char program[] = "/usr/lib/cgi-bin/folia.cgi";
    char* argv[] = {program, nullptr};
    const int status = serve_fastcgi(listener, 1, argv);
    // SIGTERM put /dev/null in the listening socket's place. Closed before
    // the join: a SIGTERM from elsewhere may have ended the responder before
    // it accepted, and the client waits for its connection to end.
    close(listener);
    web_server.join();

    if (status != 0) {
        fail("the responder returned a status other than 0 after SIGTERM");
    }
    check_records(reply);
    if (open_descriptors() != before) {
        fail("the responder's descriptors changed");
    }
    return 0;
}

} // extern "C"
