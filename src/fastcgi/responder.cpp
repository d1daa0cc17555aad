// The FastCGI responder: one process answering the requests of its listening
// socket, one at a time, through the same request handling as the CGI program.
#include "responder.h"

#include "../request/request.h"

#include <fastcgi.h>
#include <fcgiapp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The library copies its output stream into records of 8 KiB, one write call
// each. A write of more than 4 KiB, a span's body, goes to the socket
// directly instead, without the copy: records of 64 KiB on the wire (header
// included), up to 64 of them per writev.
constexpr std::size_t DIRECT_WRITE_MINIMUM = 4096;
constexpr std::size_t RECORD_CONTENT_SIZE = 65536 - FCGI_HEADER_LEN;
constexpr int RECORDS_PER_WRITE = 64;
// The small writes of a reply's output (a header, a text reply) wait here
// until its body or its end, so that they leave in the same write call as
// the body's records, or as the library's end of the request.
constexpr std::size_t STAGED_SIZE = 512;

// One of the current request's FastCGI streams, behind the stdio stream that
// a reply writes to.
struct reply_channel {
    FCGX_Request* fastcgi;
    bool is_output; // FCGI_STDOUT; otherwise FCGI_STDERR
    int error;      // errno of this request's first failed write, or 0
    // Output only: what waits for the body or the end of the request, and
    // whether the library's own buffer holds part of the output.
    char staged[STAGED_SIZE];
    std::size_t staged_length;
    bool library_holds;
};

volatile std::sig_atomic_t stop_requested = 0;
// The listening socket, and a descriptor of /dev/null to put in its place.
int listening_fd = -1;
int stand_in_fd = -1;

// A stop may arrive while the library is between two accept calls (closing
// a broken connection, say), where a flag alone would wait for the next
// connection. Putting /dev/null in this process's place of the listening
// socket makes that next accept fail at once; the socket itself, shared with
// the other responders, stays as it is.
void request_stop(int)
{
    const int saved = errno;
    stop_requested = 1;
    dup2(stand_in_fd, listening_fd);
    errno = saved;
}

// Writes all of `parts`, going on after partial writes.
bool write_fully(int fd, iovec* parts, int count)
{
    while (count > 0) {
        ssize_t written = writev(fd, parts, count);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        std::size_t done = static_cast<std::size_t>(written);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return true;
}

FCGI_Header output_record_header(const FCGX_Request& fastcgi, std::size_t length)
{
    const auto id = static_cast<unsigned>(fastcgi.requestId);
    return FCGI_Header{FCGI_VERSION_1,
                       FCGI_STDOUT,
                       static_cast<unsigned char>(id >> 8),
                       static_cast<unsigned char>(id),
                       static_cast<unsigned char>(length >> 8),
                       static_cast<unsigned char>(length),
                       0,
                       0};
}

// Writes `head` (shorter than a record, possibly empty) and then `data` as
// output records, the head in the first write call.
bool write_output_records(const FCGX_Request& fastcgi, const char* head, std::size_t head_size, const char* data,
                          std::size_t size)
{
    FCGI_Header headers[RECORDS_PER_WRITE];
    iovec parts[2 * RECORDS_PER_WRITE];
    int record = 0;
    int count = 0;
    if (head_size > 0) {
        headers[record] = output_record_header(fastcgi, head_size);
        parts[count++] = iovec{&headers[record++], FCGI_HEADER_LEN};
        parts[count++] = iovec{const_cast<char*>(head), head_size};
    }
    while (size > 0) {
        std::size_t batch = 0;
        for (; record < RECORDS_PER_WRITE && batch < size; ++record) {
            const std::size_t length = std::min(RECORD_CONTENT_SIZE, size - batch);
            headers[record] = output_record_header(fastcgi, length);
            parts[count++] = iovec{&headers[record], FCGI_HEADER_LEN};
            parts[count++] = iovec{const_cast<char*>(data + batch), length};
            batch += length;
        }
        if (!write_fully(fastcgi.ipcFd, parts, count)) {
            return false;
        }
        data += batch;
        size -= batch;
        record = 0;
        count = 0;
    }
    return true;
}

// Ends a request of a role other than Responder the way the protocol asks,
// with FCGI_UNKNOWN_ROLE and no output, and closes its connection. The
// library ends every request it finishes as complete, so the record is
// written here and the library only frees the request.
void refuse_role(FCGX_Request& fastcgi)
{
    const auto id = static_cast<unsigned>(fastcgi.requestId);
    FCGI_EndRequestRecord end{};
    end.header = FCGI_Header{FCGI_VERSION_1,
                             FCGI_END_REQUEST,
                             static_cast<unsigned char>(id >> 8),
                             static_cast<unsigned char>(id),
                             0,
                             sizeof end.body,
                             0,
                             0};
    end.body.protocolStatus = FCGI_UNKNOWN_ROLE;
    iovec part{&end, sizeof end};
    write_fully(fastcgi.ipcFd, &part, 1);
    FCGX_Free(&fastcgi, 1);
}

// The library's error of `stream`: an errno, or a negative code of its own.
int stream_error(FCGX_Stream* stream)
{
    const int error = FCGX_GetError(stream);
    return error > 0 ? error : EIO;
}

// Hands what waits in the output channel to the library's stream, for its
// next write. False when the stream fails.
bool pass_staged_output(reply_channel& channel)
{
    const int length = static_cast<int>(channel.staged_length);
    channel.staged_length = 0;
    return length == 0 || FCGX_PutStr(channel.staged, length, channel.fastcgi->out) == length;
}

// The stdio write function of a reply stream. Returns 0 with errno set when
// the connection fails, which the stream reports as a failed write.
ssize_t write_reply(void* cookie, const char* data, std::size_t size)
{
    reply_channel& channel = *static_cast<reply_channel*>(cookie);
    FCGX_Stream* stream = channel.is_output ? channel.fastcgi->out : channel.fastcgi->err;
    int error = 0;
    if (!channel.is_output) {
        if (FCGX_PutStr(data, static_cast<int>(size), stream) != static_cast<int>(size)) {
            error = stream_error(stream);
        }
    } else if (size > DIRECT_WRITE_MINIMUM) {
        if (channel.library_holds && FCGX_FFlush(stream) != 0) {
            error = stream_error(stream);
        } else if (!write_output_records(*channel.fastcgi, channel.staged, channel.staged_length, data, size)) {
            error = errno;
        }
        channel.staged_length = 0;
        channel.library_holds = false;
    } else if (!channel.library_holds && size <= STAGED_SIZE - channel.staged_length) {
        std::memcpy(channel.staged + channel.staged_length, data, size);
        channel.staged_length += size;
    } else {
        channel.library_holds = true;
        if (!pass_staged_output(channel)
            || FCGX_PutStr(data, static_cast<int>(size), stream) != static_cast<int>(size)) {
            error = stream_error(stream);
        }
    }
    if (error != 0) {
        if (channel.error == 0) {
            channel.error = error;
        }
        errno = error;
        return 0;
    }
    return static_cast<ssize_t>(size);
}

std::FILE* open_reply_stream(reply_channel& channel)
{
    cookie_io_functions_t functions{};
    functions.write = write_reply;
    std::FILE* stream = fopencookie(&channel, "w", functions);
    // Unbuffered: every write reaches the channel at once, and the channel
    // passes on all it holds before the request ends.
    if (stream != nullptr) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

// The next request starts without this one's write error, and with nothing
// of this one's output (all of it is passed on, or lost with the connection).
void reset_reply_stream(std::FILE* stream, reply_channel& channel)
{
    std::clearerr(stream);
    channel.error = 0;
    channel.staged_length = 0;
    channel.library_holds = false;
}

// Answers requests until SIGTERM or SIGUSR1, or until the listening socket
// fails; the exit status.
int serve_requests(FCGX_Request& fastcgi, std::FILE* output, reply_channel& output_channel, std::FILE* errors,
                   reply_channel& error_channel, int argc, char** argv)
{
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigaddset(&terminate, SIGUSR1);
    while (stop_requested == 0) {
        if (FCGX_Accept_r(&fastcgi) < 0) {
            if (stop_requested != 0 || errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "folia.cgi: FastCGI accept: Error %d (%s)\n", errno, std::strerror(errno));
            return 1;
        }
        if (fastcgi.role != FCGI_RESPONDER) {
            refuse_role(fastcgi);
            continue;
        }
        sigprocmask(SIG_BLOCK, &terminate, nullptr);
        cgi_request request = start_request(output, errors, fastcgi.envp, argc, argv);
        const int status = serve_persistent_request(request);
        // The rest of the output leaves with the library's end of the request.
        if (!pass_staged_output(output_channel) && output_channel.error == 0) {
            output_channel.error = stream_error(fastcgi.out);
        }
        FCGX_SetExitStatus(status, fastcgi.out);
        FCGX_Finish_r(&fastcgi);
        if (output_channel.error != 0) {
            // The reader or the web server went away during the reply; the
            // request's own error stream went with it.
            std::fprintf(stderr, "folia.cgi: FastCGI connection: Error %d (%s)\n", output_channel.error,
                         std::strerror(output_channel.error));
        }
        reset_reply_stream(output, output_channel);
        reset_reply_stream(errors, error_channel);
        sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    }
    return 0;
}

} // namespace

int serve_fastcgi(int listener, int argc, char** argv)
{
    if (FCGX_Init() != 0) {
        std::fputs("folia.cgi: FastCGI: the library cannot start\n", stderr);
        return 1;
    }
#ifdef M_MMAP_THRESHOLD
    // A fixed threshold: glibc would otherwise raise it to the largest block
    // freed so far, and the heap would keep the memory of the largest span
    // for the life of the process. Blocks above it go back when freed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // The library allocates and frees two dozen small blocks a request; kept
    // in fast bins they are consolidated again at each larger allocation.
    mallopt(M_MXFAST, 0);
#endif
    // SIGTERM, and SIGUSR1 (the library's request for a graceful end, which
    // multiwatch sends), end the process between requests: they interrupt
    // the wait for a connection, and are held back while a request is being
    // answered. The library's own SIGUSR1 handler, installed by FCGX_Init,
    // would only make every later accept fail at once.
    stop_requested = 0;
    listening_fd = listener;
    stand_in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stand_in_fd < 0) {
        std::fprintf(stderr, "folia.cgi: FastCGI: /dev/null: Error %d (%s)\n", errno, std::strerror(errno));
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    struct sigaction previous_terminate {};
    struct sigaction previous_user {};
    sigaction(SIGTERM, &stop, &previous_terminate);
    sigaction(SIGUSR1, &stop, &previous_user);

    FCGX_Request fastcgi;
    FCGX_InitRequest(&fastcgi, listener, FCGI_FAIL_ACCEPT_ON_INTR);
    reply_channel output_channel{&fastcgi, true, 0, {}, 0, false};
    reply_channel error_channel{&fastcgi, false, 0, {}, 0, false};
    std::FILE* output = open_reply_stream(output_channel);
    std::FILE* errors = open_reply_stream(error_channel);
    int status = 1;
    if (output == nullptr || errors == nullptr) {
        std::fputs("folia.cgi: FastCGI: no memory for the reply streams\n", stderr);
    } else {
        status = serve_requests(fastcgi, output, output_channel, errors, error_channel, argc, argv);
    }
    // What the responder set up goes with it, so that a caller that serves
    // again (the fuzz target) starts from the same state.
    if (output != nullptr) {
        std::fclose(output);
    }
    if (errors != nullptr) {
        std::fclose(errors);
    }
    FCGX_Free(&fastcgi, 1);
    close(stand_in_fd);
    stand_in_fd = -1;
    sigaction(SIGTERM, &previous_terminate, nullptr);
    sigaction(SIGUSR1, &previous_user, nullptr);
    return status;
}
