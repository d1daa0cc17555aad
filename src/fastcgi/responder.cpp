// The FastCGI responder: one process holding many connections of its
// listening socket, each carrying several requests, answered one at a time
// through the same request handling as the CGI program. The loop: the
// events each connection is watched for, from its state, then the events.
#include "responder.h"

#include "../dispatch/dispatch.h"
#include "../request/request.h"
#include "connection.h"
#include "output.h"
#include "protocol.h"
#include "spans.h"
#include "storage.h"
#include "web_servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
// After a stop, a request or span still waiting for storage this long, in
// milliseconds, has its connection closed: storage that does not answer
// must not hold the end of the process.
constexpr std::int64_t STOP_STORAGE_GRACE = 500;

// What an event of the wait names: the stop signals, the listening socket,
// or a connection by its slot's index and its descriptor, so that an event
// for a connection that closed in the same turn is known.
constexpr std::uint64_t SIGNALS_KEY = ~std::uint64_t{0};
constexpr std::uint64_t LISTENER_KEY = SIGNALS_KEY - 1;
constexpr std::uint64_t STORAGE_KEY = SIGNALS_KEY - 2;
constexpr std::uint32_t READABLE = EPOLLIN;
constexpr std::uint32_t WRITABLE = EPOLLOUT;

// Beside the MAX_CONNECTIONS a process holds, room for this many more
// that are draining (is_draining): their requests answered, they wait for
// nothing but a body's end or the web server's next request, so that
// readers who send their bodies slowly hold no slot that others wait for.
constexpr std::size_t DRAINING_CONNECTIONS = 128;
constexpr std::size_t CONNECTION_SLOTS = MAX_CONNECTIONS + DRAINING_CONNECTIONS;

connection slots[CONNECTION_SLOTS];
// The slots in use are among the first `slot_limit`.
std::size_t slot_limit = 0;

// The request a reply is being made for, and its streams' first failure.
struct reply_target {
    connection* slot;
    request* owner;
    int error;
};

// One of the reply's streams, behind the stdio stream a reply writes to.
struct reply_channel {
    unsigned char type; // FCGI_STDOUT or FCGI_STDERR
    reply_target* target;
};

// The stdio write function of a reply stream: the bytes become records of
// the request's connection. Returns 0 with errno set when the connection
// fails, which the stream reports as a failed write.
ssize_t write_reply(void* cookie, const char* data, std::size_t size)
{
    const reply_channel& channel = *static_cast<reply_channel*>(cookie);
    reply_target& target = *channel.target;
    if (target.error == 0) {
        // A write from a buffer the request handling keeps (a span's bytes)
        // becomes the held write (output.h).
        connection& slot = *target.slot;
        request_state& owner = target.owner->state;
        if (channel.type == FCGI_STDERR) {
            owner.used_stderr = true;
        }
        const bool done =
            channel.type == FCGI_STDOUT && size >= DIRECT_WRITE_MINIMUM
                ? send_stream_direct(slot.output, slot.state.fd, owner.id, data, size, is_kept_buffer(data, size))
                : queue_stream(slot.output, slot.state.fd, owner.id, channel.type, data, size);
        if (!done) {
            target.error = errno;
        }
    }
    if (target.error != 0) {
        errno = target.error;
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

// The request handling's hand-over of a span's rest: the connection sends
// it from the document as it drains.
void span_hand_over_to_output(void* context, int fd, long long offset, std::size_t length)
{
    reply_target& target = *static_cast<reply_target*>(context);
    if (target.error == 0 && !take_span_hand_over(*target.slot, *target.owner, fd, offset, length)) {
        target.error = errno;
    }
    // A connection that failed closes the document with its request.
    target.owner->state.span_fd = fd;
}

std::int64_t milliseconds_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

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

struct responder {
    int listener = -1;
    // SIGTERM and SIGUSR1 arrive here, held back from the process.
    int signals = -1;
    // The wait's set: the signals, the listening socket while a connection
    // can be taken (listener_watched), and each connection for the events
    // its `watched` names.
    int wait_set = -1;
    bool listener_watched = false;
    int argc = 0;
    char** argv = nullptr;
    reply_target target{};
    reply_channel output_channel{FCGI_STDOUT, &target};
    reply_channel error_channel{FCGI_STDERR, &target};
    std::FILE* output = nullptr;
    std::FILE* errors = nullptr;
    // A stop signal came, or the listening socket is gone; when the stop
    // began.
    bool stop_requested = false;
    bool stopping = false;
    std::int64_t stopped_at = 0;
    // The plan of a request's first run, before it has a task of its own.
    storage_plan attempt;
    // Accepting rests until then after an error, reported once for a run
    // of errors.
    std::int64_t accept_rest_until = 0;
    bool accept_failing = false;
    // Some request is ready but waits for output to leave first.
    bool answers_waiting = false;
    // Turns of the loop, for the order in which ready sockets are served.
    std::size_t turn = 0;
};

// The idle kept connection that has been idle longest; null for none.
connection* oldest_idle()
{
    connection* oldest = nullptr;
    for (std::size_t i = 0; i < slot_limit; ++i) {
        connection& slot = slots[i];
        if (is_idle(slot) && (oldest == nullptr || slot.state.idle_since < oldest->state.idle_since)) {
            oldest = &slot;
        }
    }
    return oldest;
}

// A slot for a new connection: a free one while fewer than
// MAX_CONNECTIONS are held (draining ones apart), else that of a lingering
// connection (its replies have all left), else that of the oldest idle kept
// connection; the one taken is closed for it. Null when every connection is
// busy. `evict` false only asks.
connection* slot_for_connection(bool evict)
{
    connection* free_slot = nullptr;
    connection* lingering = nullptr;
    std::size_t held = 0;
    for (std::size_t i = 0; i < slot_limit; ++i) {
        connection& slot = slots[i];
        if (slot.state.life == connection_life::free) {
            free_slot = free_slot != nullptr ? free_slot : &slot;
            continue;
        }
        if (is_draining(slot)) {
            continue;
        }
        ++held;
        if (slot.state.life == connection_life::lingering) {
            lingering = &slot;
        }
    }
    if (free_slot == nullptr && slot_limit < CONNECTION_SLOTS) {
        free_slot = &slots[slot_limit];
    }
    if (free_slot != nullptr && held < MAX_CONNECTIONS) {
        return free_slot;
    }
    connection* taken = lingering != nullptr ? lingering : oldest_idle();
    if (taken != nullptr && evict) {
        close_now(*taken);
    }
    return taken;
}

// The memory relief: the oldest idle kept connection closes and gives back
// all its slot's memory, so that a connection with work in hand can have it.
bool close_idle_for_memory()
{
    connection* oldest = oldest_idle();
    if (oldest == nullptr) {
        return false;
    }
    close_connection(*oldest);
    release_slot(*oldest);
    return true;
}

void report_accept_error(responder& self, int error, std::int64_t now)
{
    if (!self.accept_failing) {
        std::fprintf(stderr, "folia.cgi: FastCGI accept: Error %d (%s)\n", error, std::strerror(error));
        self.accept_failing = true;
    }
    self.accept_rest_until = now + ACCEPT_PAUSE;
}

void serve_connection(responder& self, connection& slot, std::uint32_t events, std::int64_t now);
connection_result take_input(responder& self, connection& slot, bool readable, std::int64_t now);

void accept_connections(responder& self, std::int64_t now)
{
    for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
        // With no slot to give, a connection waits in the listening
        // socket's queue (or goes to another responder of the socket)
        // rather than being accepted only to be closed.
        if (slot_for_connection(false) == nullptr) {
            return;
        }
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
        char text[INET6_ADDRSTRLEN] = "";
        if (!is_allowed_peer(peer, text, sizeof text)) {
            close(fd);
            std::fprintf(stderr, "folia.cgi: FastCGI connection from %s refused: not in FCGI_WEB_SERVER_ADDRS\n", text);
            continue;
        }
        connection* slot = slot_for_connection(true);
        if (!open_connection(*slot, fd, now)) {
            close(fd);
            report_accept_error(self, ENOMEM, now);
            return;
        }
        // A run of errors ends with a connection taken.
        self.accept_failing = false;
        set_joined_end_limit(slot->output, fd, peer.ss_family);
        if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
            // A reply's last record must not wait for the acknowledgement
            // of the one before it.
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        const auto index = static_cast<std::size_t>(slot - slots) + 1;
        slot_limit = std::max(slot_limit, index);
        // A web server sends its request as soon as it has connected, so it
        // is read now rather than after another wait.
        serve_connection(self, *slot, READABLE, now);
    }
}

// The connection's ready request that became ready first; null for none.
request* first_ready(connection& slot)
{
    if (slot.state.ready == 0) {
        return nullptr;
    }
    request* first = nullptr;
    for (request& each : used_requests(slot)) {
        if (each.state.id != 0 && each.state.phase == request_phase::ready && !each.state.waits_for_storage
            && (first == nullptr || each.state.ready_since < first->state.ready_since)) {
            first = &each;
        }
    }
    return first;
}

// Hands the call that `owner`'s run waits for to a storage worker, with the
// answers of the runs before. False when there is no memory for a task.
bool wait_for_storage(responder& self, connection& slot, request& owner)
{
    storage_task* task = owner.state.task;
    if (task == nullptr) {
        task = acquire_task(slot, owner);
        if (task == nullptr) {
            clear_storage_plan(self.attempt);
            return false;
        }
        task->plan = self.attempt;
        self.attempt = storage_plan{};
        owner.state.task = task;
    }
    set_storage_wait(slot, owner, true);
    // The read expected next is asked for beside this one, on a descriptor
    // of its own: the companion may outlive the request's document. Beside
    // an open, the worker that opens submits it.
    storage_answer also = task->plan.also;
    task->plan.also = storage_answer{};
    storage_task* companion = also.call != storage_call::none ? acquire_task(slot, owner) : nullptr;
    if (companion != nullptr && task->plan.wanted.call == storage_call::open) {
        companion->plan.wanted = also;
        companion->running = true;
        owner.state.companion = companion;
        task->starts = companion;
        submit_task(*task);
        return true;
    }
    submit_task(*task);
    const int fd = companion != nullptr ? dup(task->plan.wanted_fd) : -1;
    if (fd >= 0) {
        companion->plan.wanted = also;
        companion->plan.wanted_fd = fd;
        companion->closes_fd = fd;
        owner.state.companion = companion;
        submit_task(*companion);
    } else if (companion != nullptr) {
        release_task(*companion);
    }
    return true;
}

// Answers `owner`, a ready request of `slot`, through the request handling,
// then sends what the socket takes of the reply. A run that would wait for
// storage ends before its reply, and the request is answered again once a
// worker has made the call. Closed when the connection failed.
connection_result answer(responder& self, connection& slot, request& owner, std::int64_t now)
{
    made_progress(slot, now);
    self.target = reply_target{&slot, &owner, 0};
    cgi_request request = start_request(self.output, self.errors, request_variables(owner), self.argc, self.argv);
    request.variable_values = request_variable_values(owner);
    request.span_hand_over = span_hand_over_to_output;
    request.span_hand_over_context = &self.target;
    // The attempt holds nothing but during a run that ends to wait, and
    // that run hands it on (wait_for_storage).
    storage_task* task = owner.state.task;
    request.storage = task != nullptr ? &task->plan : &self.attempt;
    int status = serve_persistent_request(request);
    if (status == WAITS_FOR_STORAGE) {
        self.target = reply_target{};
        if (wait_for_storage(self, slot, owner)) {
            return connection_result::open;
        }
        // No memory for a task: the request is answered here, waiting.
        self.target = reply_target{&slot, &owner, 0};
        request = start_request(self.output, self.errors, request_variables(owner), self.argc, self.argv);
        request.span_hand_over = span_hand_over_to_output;
        request.span_hand_over_context = &self.target;
        status = serve_persistent_request(request);
    }
    if (owner.state.task != nullptr) {
        release_task(*owner.state.task);
        owner.state.task = nullptr;
    }
    const int error = self.target.error;
    self.target = reply_target{};
    // Only a failed write of the connection sets a stream's error.
    if (error != 0) {
        std::clearerr(self.output);
        std::clearerr(self.errors);
        // The web server went away during the reply; the request's own error
        // stream went with it.
        return fail_connection(slot, error);
    }
    if (owner.state.phase == request_phase::sending) {
        owner.state.status = status;
        return flush_connection(slot, now);
    }
    return finish_request(slot, owner, status, now);
}

// Answers the connection's ready requests in the order they became ready,
// while it may; then parses the records that waited for one of them to end.
connection_result answer_ready(responder& self, connection& slot, std::int64_t now)
{
    for (;;) {
        request* next = first_ready(slot);
        if (next == nullptr) {
            return connection_result::open;
        }
        if (self.answers_waiting || !may_answer(slot)) {
            self.answers_waiting = true;
            return connection_result::open;
        }
        if (answer(self, slot, *next, now) == connection_result::closed) {
            return connection_result::closed;
        }
        if (has_input(slot) && parse_input(slot, now) == connection_result::closed) {
            return connection_result::closed;
        }
    }
}

// The requests that waited for output to leave, oldest first, while the
// process may take more output.
void answer_waiting(responder& self, std::int64_t now)
{
    self.answers_waiting = false;
    for (;;) {
        connection* next_slot = nullptr;
        request* next = nullptr;
        bool held_back = false;
        for (std::size_t i = 0; i < slot_limit; ++i) {
            request* ready = first_ready(slots[i]);
            if (ready == nullptr) {
                continue;
            }
            if (!may_answer(slots[i])) {
                held_back = true;
            } else if (next == nullptr || ready->state.ready_since < next->state.ready_since) {
                next_slot = &slots[i];
                next = ready;
            }
        }
        if (next == nullptr) {
            self.answers_waiting = held_back;
            return;
        }
        if (answer(self, *next_slot, *next, now) == connection_result::open && has_input(*next_slot)) {
            (void)parse_input(*next_slot, now);
        }
    }
}

// Takes back the tasks the storage workers have done: a request whose call
// was made is answered again, a span's piece goes out.
void take_storage_answers(responder& self, std::int64_t now)
{
    storage_task* task = take_done_tasks();
    while (task != nullptr) {
        storage_task* next = task->next;
        if (task->slot == nullptr) {
            // Its request went while the call was made.
            release_task(*task);
            task = next;
            continue;
        }
        connection& slot = *task->slot;
        request& owner = *task->owner;
        made_progress(slot, now);
        if (owner.state.phase == request_phase::sending) {
            // The span that ends with this piece frees the records held
            // behind it.
            if (send_stored_piece(slot, owner, now) == connection_result::open && !has_span(slot)) {
                (void)take_input(self, slot, false, now);
            }
            task = next;
            continue;
        }
        if (task == owner.state.companion) {
            keep_storage_answer(owner.state.task->plan, task->plan.wanted);
            release_task(*task);
            owner.state.companion = nullptr;
        } else {
            keep_storage_answer(task->plan, task->plan.wanted);
            keep_storage_answer(task->plan, task->plan.chained);
        }
        // Answered again once both calls have returned.
        const bool other_running =
            (owner.state.companion != nullptr && owner.state.companion->running) || owner.state.task->running;
        if (!other_running) {
            set_storage_wait(slot, owner, false);
            self.answers_waiting = true;
        }
        task = next;
    }
}

// After a stop: connections without a request close now, the others once
// their requests are answered. What the sockets of connections already read
// from hold is read first, so that a request that began to arrive with the
// signal is one of the others; a connection never read from may have come
// after the signal, and is not served.
void stop_connections(responder& self, std::int64_t now)
{
    self.stopping = true;
    self.stopped_at = now;
    for (std::size_t i = 0; i < slot_limit; ++i) {
        connection& slot = slots[i];
        const connection_state& state = slot.state;
        if (state.life == connection_life::open && state.requests == 0 && !state.unread && wants_input(slot)
            && read_connection(slot, now) == connection_result::closed) {
            continue;
        }
        if (state.life == connection_life::free) {
            continue;
        }
        if (first_ready(slot) != nullptr) {
            self.answers_waiting = true;
        }
        (void)stop_connection(slot);
    }
}

// Reads the connection's socket where `readable` and it wants input, else
// parses the records held back while output waited or a request was
// answered; then answers its ready requests.
connection_result take_input(responder& self, connection& slot, bool readable, std::int64_t now)
{
    if (serve_input(slot, readable, now) == connection_result::closed) {
        return connection_result::closed;
    }
    return answer_ready(self, slot, now);
}

// A turn of a connection that sends a span: one call of the connection
// (serve_span_turn), which stops for the requests that become ready on the
// way; they are answered, each answer ending with the records it held back
// parsed (answer_ready), and the turn goes on.
void serve_span_connection(responder& self, connection& slot, bool writable, bool readable, std::int64_t now)
{
    while (serve_span_turn(slot, writable, readable, self.answers_waiting, now) == turn_result::answer) {
        if (answer_ready(self, slot, now) == connection_result::closed || !has_span(slot)) {
            return;
        }
        writable = false;
        readable = false;
    }
}

// Handles what the wait reported for `slot`.
void serve_connection(responder& self, connection& slot, std::uint32_t events, std::int64_t now)
{
    const bool writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0;
    // What the peer sent is read, and a request it completes answered,
    // before a span takes its next piece: a connection sending a span is
    // not watched for input while a piece waits, so once the piece has left
    // its socket is read whatever the wait reported, and a request on the
    // same connection waits behind one piece at most.
    if (has_span(slot)) {
        serve_span_connection(self, slot, writable, true, now);
        return;
    }
    if (writable && waiting_output(slot.output) > 0 && flush_connection(slot, now) == connection_result::closed) {
        return;
    }
    const bool readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
    if (take_input(self, slot, readable, now) == connection_result::closed || !has_span(slot)) {
        return;
    }
    // An answer handed a span over: its first piece goes in this turn.
    serve_span_connection(self, slot, false, false, now);
}

// Makes the wait watch `fd` for `events` (none: out of the set), where
// `watched` says what it watches it for now. One change of the set when
// they differ, none when they are the same, as from one request to the
// next on a kept connection. False with errno set when the change fails.
bool watch(const responder& self, int fd, std::uint32_t& watched, std::uint32_t events, std::uint64_t key)
{
    if (events == watched) {
        return true;
    }
    // A descriptor left in the set with no events would still report its
    // errors and hang-ups at every wait: it leaves the set instead.
    const int operation = events == 0 ? EPOLL_CTL_DEL : watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    epoll_event change{};
    change.events = events;
    change.data.u64 = key;
    if (epoll_ctl(self.wait_set, operation, fd, &change) != 0) {
        return false;
    }
    watched = events;
    return true;
}

// Watches or leaves the listening socket. False when it is no longer open.
bool watch_listener(responder& self, bool listening, std::int64_t now)
{
    std::uint32_t watched = self.listener_watched ? READABLE : 0;
    if (watch(self, self.listener, watched, listening ? READABLE : 0, LISTENER_KEY)) {
        self.listener_watched = watched != 0;
        return true;
    }
    if (errno == EBADF || errno == EPERM) {
        return false;
    }
    // The kernel's memory for the set is short: accepting rests as after
    // an accept error.
    report_accept_error(self, errno, now);
    return true;
}

// The connection's `deadline`, and after a stop, the end of the wait that
// storage is given.
std::int64_t connection_deadline(const responder& self, const connection& slot, std::int64_t deadline)
{
    if (!self.stopping || !waits_for_storage(slot)) {
        return deadline;
    }
    return std::min(deadline, self.stopped_at + STOP_STORAGE_GRACE);
}

int serve(responder& self)
{
    // The events of one wait; a connection with several events has one entry.
    epoll_event events[CONNECTION_SLOTS + 3];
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
        // What the wait watches: the listening socket while a connection can
        // be taken, and every connection for what it waits for. Expired
        // connections close on the way.
        std::int64_t next = NO_DEADLINE;
        bool listening = !self.stopping && now >= self.accept_rest_until;
        std::size_t used = 0;
        std::size_t draining = 0;
        std::size_t last_used = 0;
        for (std::size_t i = 0; i < slot_limit; ++i) {
            connection& slot = slots[i];
            if (slot.state.life == connection_life::free) {
                continue;
            }
            const connection_watch watched = watch_connection(slot);
            const std::int64_t deadline = connection_deadline(self, slot, watched.deadline);
            if (now >= deadline) {
                close_connection(slot);
                continue;
            }
            // A span held back by the process's output goes unwatched until
            // a later turn finds room for its next piece.
            const std::uint32_t wanted = (watched.readable ? READABLE : 0) | (watched.writable ? WRITABLE : 0);
            if (!watch(self, slot.state.fd, slot.state.watched, wanted,
                       std::uint64_t{i} << 32 | static_cast<std::uint32_t>(slot.state.fd))) {
                (void)fail_connection(slot, errno);
                continue;
            }
            ++used;
            draining += watched.draining ? 1 : 0;
            last_used = i + 1;
            next = std::min(next, deadline);
        }
        slot_limit = last_used;
        if (self.stopping && used == 0) {
            break;
        }
        // Every slot may be taken by draining connections alone, past the
        // room they have apart.
        if (listening && (used >= CONNECTION_SLOTS || used - draining >= MAX_CONNECTIONS)
            && slot_for_connection(false) == nullptr) {
            listening = false;
        }
        if (!watch_listener(self, listening, now)) {
            std::fputs("folia.cgi: FastCGI: the listening socket is no longer open\n", stderr);
            status = 1;
            self.stop_requested = true;
            continue;
        }
        if (!self.listener_watched && !self.stopping && self.accept_rest_until > now) {
            next = std::min(next, self.accept_rest_until);
        }
        int timeout = -1;
        if (next != NO_DEADLINE) {
            timeout = static_cast<int>(std::min<std::int64_t>(next > now ? next - now : 0, INT32_MAX));
        }
        const int ready = epoll_wait(self.wait_set, events, static_cast<int>(CONNECTION_SLOTS + 3), timeout);
        now = milliseconds_now();
        bool stop = ready < 0;
        for (int k = 0; k < ready; ++k) {
            stop = stop || events[k].data.u64 == SIGNALS_KEY;
        }
        if (stop) {
            // A stop came, alone or with ready sockets, or the wait was
            // interrupted: the next turn starts over, and acts on a stop
            // before it serves a socket.
            if (take_stop_signals(self.signals)) {
                self.stop_requested = true;
            }
            continue;
        }
        // Each turn starts at the next entry, so that spans take their
        // pieces in turn when room for them is short.
        ++self.turn;
        for (int k = 0; k < ready; ++k) {
            const epoll_event& event =
                events[(static_cast<std::size_t>(k) + self.turn) % static_cast<std::size_t>(ready)];
            if (event.data.u64 == LISTENER_KEY) {
                accept_connections(self, now);
                continue;
            }
            if (event.data.u64 == STORAGE_KEY) {
                take_storage_answers(self, now);
                continue;
            }
            connection& slot = slots[event.data.u64 >> 32];
            // A slot closed in this turn may already hold another connection.
            if (slot.state.fd == static_cast<int>(event.data.u64 & 0xffffffffU)) {
                serve_connection(self, slot, event.events, now);
            }
        }
    }
    return status;
}

// The most storage workers the setting FOLIA_STORAGE_THREADS gives, the
// default where it is unset; 0 for a value that is no count from 1 to
// MAX_STORAGE_THREADS, reported.
std::size_t read_storage_threads()
{
    const char* text = std::getenv("FOLIA_STORAGE_THREADS");
    if (text == nullptr) {
        return DEFAULT_STORAGE_THREADS;
    }
    std::size_t threads = 0;
    const char* at = text;
    for (; *at >= '0' && *at <= '9' && threads <= MAX_STORAGE_THREADS; ++at) {
        threads = threads * 10 + static_cast<std::size_t>(*at - '0');
    }
    if (at == text || *at != '\0' || threads < 1 || threads > MAX_STORAGE_THREADS) {
        std::fprintf(stderr, "folia.cgi: FOLIA_STORAGE_THREADS: \"%s\" is not a count from 1 to %zu\n", text,
                     MAX_STORAGE_THREADS);
        return 0;
    }
    return threads;
}

// Descriptors a responder may hold at most: every slot's connection and
// the documents of its requests' spans, the storage workers' companions,
// and its own few.
constexpr rlim_t DESCRIPTORS_NEEDED = CONNECTION_SLOTS * (1 + MAX_CONNECTION_REQUESTS) + 2 * MAX_STORAGE_THREADS + 16;

// Raises the soft limit on open descriptors towards what the slots may
// need, as far as the hard limit allows: the usual soft limit, 1,024, is
// less than the connections a responder holds. The loop waits with epoll,
// which has no limit of its own on a descriptor's number. Where the hard
// limit is lower, a full table pauses accepting as any accept error does.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= DESCRIPTORS_NEEDED) {
        return;
    }
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? DESCRIPTORS_NEEDED : std::min<rlim_t>(limit.rlim_max, DESCRIPTORS_NEEDED);
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int serve_fastcgi(int listener, int argc, char** argv)
{
    read_web_servers();
    raise_descriptor_limit();
    slot_limit = 0;
    set_memory_relief(close_idle_for_memory);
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

    responder self;
    self.listener = listener;
    self.signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    self.argc = argc;
    self.argv = argv;
    self.output = open_reply_stream(self.output_channel);
    self.errors = open_reply_stream(self.error_channel);
    self.wait_set = epoll_create1(EPOLL_CLOEXEC);
    std::uint32_t signals_watched = 0;
    std::uint32_t storage_watched = 0;
    const std::size_t storage_threads = read_storage_threads();
    int status = 1;
    if (storage_threads == 0) {
        // Reported.
    } else if (!open_storage(storage_threads)) {
        std::fprintf(stderr, "folia.cgi: FastCGI: eventfd: Error %d (%s)\n", errno, std::strerror(errno));
    } else if (self.signals < 0) {
        std::fprintf(stderr, "folia.cgi: FastCGI: signalfd: Error %d (%s)\n", errno, std::strerror(errno));
    } else if (self.wait_set < 0 || !watch(self, self.signals, signals_watched, READABLE, SIGNALS_KEY)
               || !watch(self, storage_event(), storage_watched, READABLE, STORAGE_KEY)) {
        std::fprintf(stderr, "folia.cgi: FastCGI: epoll: Error %d (%s)\n", errno, std::strerror(errno));
    } else if (self.output == nullptr || self.errors == nullptr) {
        std::fputs("folia.cgi: FastCGI: no memory for the reply streams\n", stderr);
    } else {
        status = serve(self);
    }
    // What the responder set up goes with it, so that a caller that serves
    // again (the fuzz target) starts from the same state.
    for (connection& slot : slots) {
        if (slot.state.life != connection_life::free) {
            close_connection(slot);
        }
        release_slot(slot);
    }
    if (self.output != nullptr) {
        std::fclose(self.output);
    }
    if (self.errors != nullptr) {
        std::fclose(self.errors);
    }
    if (self.signals >= 0) {
        close(self.signals);
    }
    if (self.wait_set >= 0) {
        close(self.wait_set);
    }
    close_storage();
    set_memory_relief(nullptr);
    fcntl(listener, F_SETFL, listener_flags);
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    return status;
}

int serve_fastcgi_on_standard_input(int argc, char** argv)
{
    return serve_fastcgi(FCGI_LISTENSOCK_FILENO, argc, argv);
}
