// The FastCGI responder: one process holding many connections of its
// listening socket, answering their requests one at a time through the same
// request handling as the CGI program.
#include "responder.h"

#include "../request/request.h"
#include "connection.h"
#include "protocol.h"
#include "web_servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A write of a reply of at least this size goes to the socket at once,
// behind what waits, without a copy into the connection's output.
constexpr std::size_t DIRECT_WRITE_MINIMUM = 4096;
// After an accept error other than a connection that went away before it
// was taken (descriptors or memory short, say), the listening socket rests
// this long, in milliseconds.
constexpr std::int64_t ACCEPT_PAUSE = 1000;
// Connections taken in one turn of the loop, before the others are served.
constexpr int ACCEPTS_PER_TURN = 16;

connection slots[MAX_CONNECTIONS];
// The slots in use are among the first `slot_limit`.
std::size_t slot_limit = 0;

// Takes what the descriptor of the stop signals holds; true when it held a
// stop.
bool take_stop_signals(int signals)
{
    signalfd_siginfo taken[4];
    bool taken_any = false;
    while (read(signals, taken, sizeof taken) > 0) {
        taken_any = true;
    }
    return taken_any;
}

// The request being answered, and its reply streams' first failure.
connection* answering = nullptr;
int reply_error = 0;

// One of the reply's streams, behind the stdio stream a reply writes to.
struct reply_channel {
    unsigned char type; // FCGI_STDOUT or FCGI_STDERR
};

reply_channel output_channel{FCGI_STDOUT};
reply_channel error_channel{FCGI_STDERR};

// The stdio write function of a reply stream: the bytes become records of
// the request's connection. Returns 0 with errno set when the connection
// fails, which the stream reports as a failed write.
ssize_t write_reply(void* cookie, const char* data, std::size_t size)
{
    const reply_channel& channel = *static_cast<reply_channel*>(cookie);
    if (reply_error == 0) {
        // A write from a buffer the request handling keeps (a span's bytes)
        // can wait for what follows it, and leave with it in one write.
        const bool done = channel.type == FCGI_STDOUT && size >= DIRECT_WRITE_MINIMUM
                              ? send_stream_direct(*answering, data, size, is_kept_buffer(data, size))
                              : queue_stream(*answering, channel.type, data, size);
        if (!done) {
            reply_error = errno;
        }
    }
    if (reply_error != 0) {
        errno = reply_error;
        return 0;
    }
    return static_cast<ssize_t>(size);
}

std::FILE* open_reply_stream(reply_channel& channel)
{
    cookie_io_functions_t functions{};
    functions.write = write_reply;
    std::FILE* stream = fopencookie(&channel, "w", functions);
    // Unbuffered: every write reaches the connection at once, so nothing of
    // one request's output is left in a stream for the next.
    if (stream != nullptr) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return stream;
}

void carry_request_span(int fd, long long offset, std::size_t length)
{
    if (reply_error == 0 && !take_span(*answering, fd, offset, length)) {
        reply_error = errno;
    }
    // A connection that failed closes the document with itself.
    answering->span_fd = fd;
}

std::int64_t milliseconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

struct responder {
    int listener;
    // SIGTERM and SIGUSR1 arrive here, held back from the process.
    int signals;
    int argc;
    char** argv;
    std::FILE* output;
    std::FILE* errors;
    // A stop signal came, or the listening socket is gone.
    bool stop_requested;
    bool stopping;
    // Accepting rests until then after an error, reported once for a run
    // of errors.
    std::int64_t accept_rest_until;
    bool accept_failing;
    // Some request is ready but waits for output to leave first.
    bool answers_waiting;
    // Turns of the loop, for the order in which ready sockets are served.
    std::size_t turn;
};

// A kept connection between requests with nothing in hand: its last
// request's body has ended, and nothing of it waits to be parsed or sent.
// Only such a connection may be closed to make room.
bool idle_kept(const connection& slot)
{
    return slot.fd >= 0 && slot.phase == request_phase::none && slot.keep && !slot.closing && slot.stdin_ended
           && !slot.peer_ended && slot.input_start == slot.input_end && waiting_output(slot) == 0;
}

// A slot for a new connection: a free one, else that of a lingering
// connection (its replies have all left), else that of the oldest idle kept
// connection; the one taken is closed for it. Null when every connection is
// busy.
connection* slot_for_connection(bool evict)
{
    connection* oldest = nullptr;
    connection* lingering = nullptr;
    for (connection& slot : slots) {
        if (slot.fd < 0) {
            return &slot;
        }
        if (slot.lingering) {
            lingering = &slot;
        } else if (idle_kept(slot) && (oldest == nullptr || slot.idle_since < oldest->idle_since)) {
            oldest = &slot;
        }
    }
    connection* taken = lingering != nullptr ? lingering : oldest;
    if (taken != nullptr && evict) {
        end_lingering(*taken);
    }
    return taken;
}

void report_accept_error(responder& self, int error, std::int64_t now)
{
    if (!self.accept_failing) {
        std::fprintf(stderr, "folia.cgi: FastCGI accept: Error %d (%s)\n", error, std::strerror(error));
        self.accept_failing = true;
    }
    self.accept_rest_until = now + ACCEPT_PAUSE;
}

void serve_connection(responder& self, connection& slot, short events, std::int64_t now);

void accept_connections(responder& self, std::int64_t now)
{
    for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = accept(self.listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
        if (fd < 0) {
            // Nothing waits, or what waited went away or was taken by
            // another responder of the same socket.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
                report_accept_error(self, errno, now);
            }
            return;
        }
        self.accept_failing = false;
        char text[INET6_ADDRSTRLEN] = "";
        if (!is_allowed_peer(peer, text, sizeof text)) {
            close(fd);
            std::fprintf(stderr, "folia.cgi: FastCGI connection from %s refused: not in FCGI_WEB_SERVER_ADDRS\n", text);
            continue;
        }
        if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
            // A reply's last record must not wait for the acknowledgement
            // of the one before it.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        connection* slot = slot_for_connection(true);
        if (slot == nullptr || !prepare_slot(*slot)) {
            close(fd);
            report_accept_error(self, ENOMEM, now);
            return;
        }
        open_connection(*slot, fd, now);
        const auto index = static_cast<std::size_t>(slot - slots) + 1;
        if (index > slot_limit) {
            slot_limit = index;
        }
        // A web server sends its request as soon as it has connected, so it
        // is read now rather than after another wait.
        serve_connection(self, *slot, POLLIN, now);
        if (slot_for_connection(false) == nullptr) {
            return;
        }
    }
}

// Answers the ready request of `slot` through the request handling, then
// sends what the socket takes of the reply.
void answer(responder& self, connection& slot, std::int64_t now)
{
    answering = &slot;
    reply_error = 0;
    cgi_request request = start_request(self.output, self.errors, slot.variables, self.argc, self.argv);
    request.carry_span = carry_request_span;
    const int status = serve_persistent_request(request);
    answering = nullptr;
    // Only a failed write of the connection sets a stream's error.
    if (reply_error != 0) {
        std::clearerr(self.output);
        std::clearerr(self.errors);
    }
    if (self.stopping) {
        slot.keep = false;
    }
    if (reply_error != 0) {
        // The web server went away during the reply; the request's own error
        // stream went with it.
        report_connection_error(reply_error);
        close_connection(slot);
        return;
    }
    if (slot.span_fd >= 0) {
        slot.phase = request_phase::sending;
        slot.status = status;
        carry_span(slot, now);
        return;
    }
    if (!finish_request(slot, status)) {
        report_connection_error(errno);
        close_connection(slot);
        return;
    }
    if (send_output(slot, now) == connection_result::open && slot.input_end > slot.input_start) {
        parse_records(slot, now);
    }
    if (slot.fd >= 0 && slot.phase == request_phase::ready) {
        self.answers_waiting = true;
    }
}

bool may_answer()
{
    return process_waiting_output() < PROCESS_OUTPUT_LIMIT;
}

// The requests that waited for output to leave, oldest first, while the
// process may take more output.
void answer_waiting(responder& self, std::int64_t now)
{
    self.answers_waiting = false;
    while (may_answer()) {
        connection* next = nullptr;
        for (std::size_t i = 0; i < slot_limit; ++i) {
            connection& slot = slots[i];
            if (slot.fd >= 0 && slot.phase == request_phase::ready
                && (next == nullptr || slot.ready_since < next->ready_since)) {
                next = &slot;
            }
        }
        if (next == nullptr) {
            return;
        }
        answer(self, *next, now);
    }
    self.answers_waiting = true;
}

// Whether the connection is read when its socket has input.
bool wants_input(const connection& slot)
{
    if (slot.lingering) {
        return true;
    }
    return !slot.peer_ended && !slot.closing && slot.phase != request_phase::sending
           && waiting_output(slot) < OUTPUT_MARK;
}

// After a stop: connections without a request close now, the others after
// their request. What the sockets of connections already read from hold is
// read first, so that a request that began to arrive with the signal is one
// of the others; a connection never read from may have come after the
// signal, and is not served.
void stop_connections(responder& self, std::int64_t now)
{
    self.stopping = true;
    for (std::size_t i = 0; i < slot_limit; ++i) {
        connection& slot = slots[i];
        if (slot.fd >= 0 && slot.phase == request_phase::none && !slot.unread && wants_input(slot)
            && read_connection(slot, now) == connection_result::closed) {
            continue;
        }
        if (slot.fd < 0) {
            continue;
        }
        slot.keep = false;
        if (slot.phase == request_phase::ready) {
            self.answers_waiting = true;
        }
        if (slot.phase == request_phase::none && !slot.closing) {
            slot.closing = true;
            if (waiting_output(slot) == 0) {
                close_connection(slot);
            }
        }
    }
}

// Handles what poll reported for `slot`.
void serve_connection(responder& self, connection& slot, short events, std::int64_t now)
{
    if ((events & (POLLOUT | POLLERR | POLLHUP)) != 0 && waiting_output(slot) > 0) {
        if (send_output(slot, now) == connection_result::closed) {
            return;
        }
    }
    if (slot.phase == request_phase::sending) {
        if (carry_span(slot, now) == connection_result::closed) {
            return;
        }
    }
    if ((events & (POLLIN | POLLERR | POLLHUP)) != 0 && wants_input(slot)) {
        if (read_connection(slot, now) == connection_result::closed) {
            return;
        }
    } else if (slot.input_end > slot.input_start && waiting_output(slot) < OUTPUT_MARK && !slot.lingering) {
        // Records held back while output waited.
        if (parse_records(slot, now) == connection_result::closed) {
            return;
        }
    }
    if (slot.phase == request_phase::ready) {
        if (!self.answers_waiting && may_answer()) {
            answer(self, slot, now);
        } else {
            self.answers_waiting = true;
        }
    }
}

int serve(responder& self)
{
    // The stop signals first, then the connections and the listening socket.
    pollfd polled[MAX_CONNECTIONS + 2];
    connection* owners[MAX_CONNECTIONS + 2];
    std::int64_t now = milliseconds_now();
    int status = 0;
    for (;;) {
        if (self.stop_requested && !self.stopping) {
            stop_connections(self, now);
        }
        // Before the wait: a request that became ready outside the last
        // turn's events (one the stop's last read found, say) has nothing
        // else to wake the loop for it.
        if (self.answers_waiting) {
            answer_waiting(self, now);
        }
        // The poll set: the listening socket while a connection can be
        // taken, and every connection with something to wait for. Expired
        // connections close on the way.
        polled[0] = pollfd{self.signals, POLLIN, 0};
        owners[0] = nullptr;
        std::size_t count = 1;
        std::int64_t next = NO_DEADLINE;
        bool listening = !self.stopping && now >= self.accept_rest_until;
        std::size_t used = 0;
        std::size_t last_used = 0;
        for (std::size_t i = 0; i < slot_limit; ++i) {
            connection& slot = slots[i];
            if (slot.fd >= 0 && now >= next_deadline(slot)) {
                close_connection(slot);
            }
            if (slot.fd < 0) {
                continue;
            }
            ++used;
            last_used = i + 1;
            short events = 0;
            if (wants_input(slot)) {
                events |= POLLIN;
            }
            // A span held back by the process's output waits unpolled until
            // a later turn finds room for its next piece.
            if (waiting_output(slot) > 0 || (slot.phase == request_phase::sending && may_take_piece(slot))) {
                events |= POLLOUT;
            }
            // Output left waiting by any path starts the write deadline.
            if (waiting_output(slot) > 0 && slot.output_since == 0) {
                slot.output_since = now;
            }
            next = std::min(next, next_deadline(slot));
            if (events != 0) {
                polled[count] = pollfd{slot.fd, events, 0};
                owners[count++] = &slot;
            }
        }
        slot_limit = last_used;
        if (self.stopping && used == 0) {
            break;
        }
        if (listening && used == MAX_CONNECTIONS && slot_for_connection(false) == nullptr) {
            listening = false;
        }
        if (listening) {
            polled[count] = pollfd{self.listener, POLLIN, 0};
            owners[count++] = nullptr;
        } else if (!self.stopping && self.accept_rest_until > now) {
            next = std::min(next, self.accept_rest_until);
        }
        timespec wait{};
        timespec* timeout = nullptr;
        if (next != NO_DEADLINE) {
            const std::int64_t rest = next > now ? next - now : 0;
            wait.tv_sec = static_cast<std::time_t>(rest / 1000);
            wait.tv_nsec = static_cast<long>(rest % 1000 * 1000000);
            timeout = &wait;
        }
        const int ready = ppoll(polled, count, timeout, nullptr);
        now = milliseconds_now();
        if (ready < 0 || polled[0].revents != 0) {
            // A stop came, alone or with ready sockets, or the poll set found
            // no memory: the next turn starts over, and acts on a stop before
            // it serves a socket.
            if (take_stop_signals(self.signals)) {
                self.stop_requested = true;
            }
            continue;
        }
        // Each turn starts at the next entry, so that spans take their
        // pieces in turn when room for them is short.
        ++self.turn;
        for (std::size_t k = 1; k < count; ++k) {
            const std::size_t i = 1 + (k - 1 + self.turn) % (count - 1);
            const short events = polled[i].revents;
            if (events == 0) {
                continue;
            }
            if (owners[i] == nullptr) {
                if ((events & POLLNVAL) != 0) {
                    std::fputs("folia.cgi: FastCGI: the listening socket is no longer open\n", stderr);
                    status = 1;
                    self.stop_requested = true;
                    continue;
                }
                accept_connections(self, now);
                continue;
            }
            // A slot closed in this turn may already hold another connection.
            if (owners[i]->fd == polled[i].fd) {
                serve_connection(self, *owners[i], events, now);
            }
        }
    }
    return status;
}

} // namespace

int serve_fastcgi(int listener, int argc, char** argv)
{
    read_web_servers();
    for (connection& slot : slots) {
        slot.fd = -1;
        slot.span_fd = -1;
    }
    slot_limit = 0;
    // Several responders may share the listening socket: a connection that
    // another one took must leave this one's accept empty-handed, not waiting.
    const int listener_flags = fcntl(listener, F_GETFL);
    fcntl(listener, F_SETFL, listener_flags | O_NONBLOCK);

    // SIGTERM, and SIGUSR1 (the graceful end that multiwatch asks for), stop
    // the responder. Both are held back and read from a descriptor in the
    // wait for the sockets, so that a stop is seen there at once and never in
    // the middle of a request.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigset_t previous_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &previous_mask);
    const int signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);

    responder self{
        listener, signals, argc,  argv, open_reply_stream(output_channel), open_reply_stream(error_channel), false,
        false,    0,       false, false, 0};
    int status = 1;
    if (signals < 0) {
        std::fprintf(stderr, "folia.cgi: FastCGI: signalfd: Error %d (%s)\n", errno, std::strerror(errno));
    } else if (self.output == nullptr || self.errors == nullptr) {
        std::fputs("folia.cgi: FastCGI: no memory for the reply streams\n", stderr);
    } else {
        status = serve(self);
    }
    // What the responder set up goes with it, so that a caller that serves
    // again (the fuzz target) starts from the same state.
    for (connection& slot : slots) {
        if (slot.fd >= 0) {
            close_connection(slot);
        }
    }
    if (self.output != nullptr) {
        std::fclose(self.output);
    }
    if (self.errors != nullptr) {
        std::fclose(self.errors);
    }
    if (signals >= 0) {
        close(signals);
    }
    fcntl(listener, F_SETFL, listener_flags);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    return status;
}
