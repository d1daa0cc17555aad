// A connection's life and its requests: opened with its slot's memory,
// records read from its socket moving its requests along, a request's end,
// the connection closed or lingering when its work is done, and the
// deadline that its state gives.
#include "connection.h"

#include "../request/request.h"
#include "output.h"
#include "spans.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for the variables of a request (request_variables and
// request_variable_values).
constexpr std::size_t VARIABLES_SIZE = (MAX_VARIABLES + 1 + REQUEST_VARIABLE_COUNT) * sizeof(char*);

// A count that only grows, for the order of idle connections and of ready
// requests.
std::uint64_t serial = 0;

request* find_request(connection& slot, unsigned id)
{
    for (request& each : used_requests(slot)) {
        if (each.state.id == id) {
            return &each;
        }
    }
    return nullptr;
}

// Frees a request's slot, keeping its memory less what is beyond
// KEPT_REGION_SIZE; its span's document, if any, is closed.
void free_request(connection& slot, request& done)
{
    // A call still being made finishes alone, and closes the span's
    // document that it reads from.
    // The companion goes first: an open taken off the queue releases the
    // companion it would have submitted.
    bool document_taken = false;
    set_storage_wait(slot, done, false);
    if (done.state.companion != nullptr) {
        (void)abandon_task(*done.state.companion, -1);
    }
    if (done.state.task != nullptr) {
        document_taken = abandon_task(*done.state.task, done.state.span_fd);
    }
    if (done.state.phase == request_phase::ready || done.state.phase == request_phase::sending) {
        set_phase(slot, done, request_phase::params);
    }
    if (done.state.span_fd >= 0 && !document_taken) {
        close(done.state.span_fd);
    }
    done.state = {};
    shrink_region(done.memory.params, KEPT_REGION_SIZE);
    --slot.state.requests;
    if (slot.state.requests == 0) {
        slot.state.idle_since = ++serial;
    }
}

// Whether any request of the connection is still receiving its parameters.
bool owes_params(const connection& slot)
{
    for (const request& each : used_requests(slot)) {
        if (each.state.id != 0 && each.state.phase == request_phase::params) {
            return true;
        }
    }
    return false;
}

// Whether a request of the connection is being answered or waits for its
// answer: one that ends without more records from the peer.
bool answers_pending(const connection& slot)
{
    for (const request& each : used_requests(slot)) {
        if (each.state.id != 0
            && (each.state.phase == request_phase::ready || each.state.phase == request_phase::sending)) {
            return true;
        }
    }
    return false;
}

// The parameters that the connection's requests hold together.
std::size_t params_held(const connection& slot)
{
    std::size_t held = 0;
    for (const request& each : used_requests(slot)) {
        held += each.state.params_length;
    }
    return held;
}

// The requests that cannot be answered any more (their parameters or their
// body cut off) go; those answered or ready stay.
void drop_unfinished(connection& slot)
{
    for (request& each : used_requests(slot)) {
        if (each.state.id != 0
            && (each.state.phase == request_phase::params || each.state.phase == request_phase::draining)) {
            free_request(slot, each);
        }
    }
    if (!owes_params(slot)) {
        slot.state.owing_since = 0;
    }
}

bool queue_end_record(connection& slot, unsigned request_id, unsigned char protocol_status)
{
    const FCGI_EndRequestRecord end = make_end_record(request_id, 0, protocol_status);
    return queue_bytes(slot.output, &end, sizeof end);
}

bool queue_management_answer(connection& slot, const record_view& record)
{
    unsigned char answer[MANAGEMENT_ANSWER_SIZE];
    const std::size_t size = answer_management(RESPONDER_VALUES, record, answer);
    return size > 0 && queue_bytes(slot.output, answer, size);
}

// What a record did to its connection's stream.
enum class record_effect {
    taken,  // handled; the next record follows
    held,   // waits where it is until a request ends
    broken, // breaks the stream
};

record_effect begin_request(connection& slot, const record_view& record, std::int64_t now)
{
    begin_body body;
    if (!read_begin_body(record, &body)) {
        return record_effect::broken;
    }
    request* same = find_request(slot, record.request_id);
    if (same != nullptr) {
        switch (same->state.phase) {
        case request_phase::params:
            // The same id begun twice within its own request.
            return record_effect::broken;
        case request_phase::ready:
        case request_phase::sending:
            // The next request of a web server that reuses its id: it waits
            // for the answer to the last one, so that the same bytes give
            // the same answers however they arrive.
            return record_effect::held;
        case request_phase::draining:
            // The web server is done with the last request's body.
            free_request(slot, *same);
            break;
        }
    }
    // A closing connection takes no more requests.
    if (slot.state.life != connection_life::open) {
        return record_effect::taken;
    }
    request* free_slot = find_request(slot, 0);
    if (free_slot == nullptr && slot.state.request_limit < MAX_CONNECTION_REQUESTS) {
        free_slot = &slot.requests[slot.state.request_limit++];
    }
    if (free_slot == nullptr) {
        // One more than a connection carries at once waits for one that
        // ends by itself, being answered; where every one still needs
        // records from the peer, waiting would hold those back too, and the
        // request is refused.
        if (answers_pending(slot)) {
            return record_effect::held;
        }
        return queue_end_record(slot, record.request_id, FCGI_CANT_MPX_CONN) ? record_effect::taken
                                                                             : record_effect::broken;
    }
    const bool keep = body.keep;
    if (body.role != FCGI_RESPONDER) {
        if (!keep) {
            slot.state.life = connection_life::closing;
        }
        return queue_end_record(slot, record.request_id, FCGI_UNKNOWN_ROLE) ? record_effect::taken
                                                                            : record_effect::broken;
    }
    // A request taken starts the clock of its parameters; a refused one
    // starts none.
    if (slot.state.owing_since == 0) {
        slot.state.owing_since = now;
    }
    free_slot->state.id = record.request_id;
    free_slot->state.keep = keep;
    ++slot.state.requests;
    // A request without FCGI_KEEP_CONN is the connection's last: a begin
    // record after it in the stream begins nothing, however the bytes
    // arrive, and the connection closes once its requests are answered.
    if (!keep) {
        slot.state.life = connection_life::closing;
    }
    return record_effect::taken;
}

// The end of `owner`'s parameters: its variables are made, and it is ready
// to be answered. False when its pairs are broken, or memory short.
bool end_params(connection& slot, request& owner)
{
    request_state& state = owner.state;
    // The byte past the block takes the last value's terminator.
    if (!reserve_region(owner.memory.params, state.params_length + 1)
        || !reserve_region(owner.memory.variables, VARIABLES_SIZE)
        || !make_variables(owner.memory.params.data, state.params_length, request_variables(owner),
                           request_variable_values(owner))) {
        return false;
    }
    set_phase(slot, owner, request_phase::ready);
    state.ready_since = ++serial;
    // Another request still owing its parameters keeps the clock running.
    if (!owes_params(slot)) {
        slot.state.owing_since = 0;
    }
    return true;
}

// More of `owner`'s parameters. False past the connection's cap, or when
// memory is short.
bool add_params(connection& slot, request& owner, const record_view& record)
{
    request_state& state = owner.state;
    if (!params_fit(params_held(slot), record.length)
        || !reserve_region(owner.memory.params, state.params_length + record.length)) {
        return false;
    }
    std::memcpy(owner.memory.params.data + state.params_length, record.content, record.length);
    state.params_length += record.length;
    return true;
}

// One whole record.
record_effect take_record(connection& slot, const record_view& record, std::int64_t now)
{
    if (record.request_id == FCGI_NULL_REQUEST_ID) {
        return queue_management_answer(slot, record) ? record_effect::taken : record_effect::broken;
    }
    if (record.type == FCGI_BEGIN_REQUEST) {
        return begin_request(slot, record, now);
    }
    // Records for an id that is no request of the connection are ignored.
    request* owner = find_request(slot, record.request_id);
    if (owner == nullptr) {
        return record_effect::taken;
    }
    request_state& state = owner->state;
    const bool params_whole = state.phase != request_phase::params;
    const bool answering = state.phase == request_phase::sending || state.phase == request_phase::draining;
    switch (read_request_record(record, params_whole, answering)) {
    case request_record::params:
        return add_params(slot, *owner, record) ? record_effect::taken : record_effect::broken;
    case request_record::params_end:
        return end_params(slot, *owner) ? record_effect::taken : record_effect::broken;
    case request_record::body_end:
        state.stdin_ended = true;
        if (state.phase == request_phase::draining) {
            free_request(slot, *owner);
        }
        return record_effect::taken;
    case request_record::abort: {
        const bool keep = state.keep;
        free_request(slot, *owner);
        // The aborted request's clock ends with it.
        if (!owes_params(slot)) {
            slot.state.owing_since = 0;
        }
        if (!keep) {
            slot.state.life = connection_life::closing;
        }
        return queue_end_record(slot, record.request_id, FCGI_REQUEST_COMPLETE) ? record_effect::taken
                                                                                : record_effect::broken;
    }
    case request_record::none:
        return record_effect::taken;
    }
    return record_effect::taken;
}

// A request is done with its answer: its slot goes free (or waits for its
// request body to end), and a connection whose request did not ask to be
// kept takes no more.
void retire_request(connection& slot, request& done)
{
    const bool keep = done.state.keep;
    if (keep) {
        slot.state.keep = true;
    }
    if (keep && !done.state.stdin_ended && slot.state.life == connection_life::open) {
        // Its body still arrives: the request keeps its slot until the end.
        set_phase(slot, done, request_phase::draining);
        shrink_region(done.memory.params, KEPT_REGION_SIZE);
    } else {
        free_request(slot, done);
    }
    if (!keep && slot.state.life == connection_life::open) {
        slot.state.life = connection_life::closing;
    }
}

// A stream that breaks the protocol, or ends inside a request or a record,
// takes no more requests: the unfinished ones are dropped, and what the
// requests it completed make still leaves before the connection closes (at
// once when nothing waits).
connection_result break_stream(connection& slot)
{
    slot.state.input_start = 0;
    slot.state.input_end = 0;
    drop_unfinished(slot);
    return stop_connection(slot);
}

connection_result discard_input(connection& slot)
{
    for (;;) {
        const ssize_t got = recv(slot.state.fd, slot.memory.input.data, slot.memory.input.size, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return connection_result::open;
        }
        close_connection(slot);
        return connection_result::closed;
    }
}

// Closes a connection whose requests are all answered and whose output has
// all left: at once when the peer has ended, else after lingering.
connection_result close_or_linger(connection& slot, std::int64_t now)
{
    connection_state& state = slot.state;
    if (state.peer_ended) {
        close_connection(slot);
        return connection_result::closed;
    }
    // Bytes the peer sent that were not read (a record sent while the reply
    // was written, or one on its way now) would turn the close into a reset
    // that can destroy the reply before the web server has read it: the
    // write side is shut down and the input discarded until the peer closes
    // or the deadline.
    if (state.life != connection_life::lingering) {
        shutdown(state.fd, SHUT_WR);
        state.life = connection_life::lingering;
        state.linger_since = now;
        state.input_start = 0;
        state.input_end = 0;
    }
    return connection_result::open;
}

// What follows from a span's turn: its piece flushed, its request
// finished where the span ended, the connection closed where the document
// could not be read (the reply is cut: no end record) or the output could
// not grow.
connection_result after_piece(connection& slot, request& owner, piece_result result, std::int64_t now)
{
    switch (result) {
    case piece_result::none:
    case piece_result::stored:
        return connection_result::open;
    case piece_result::taken:
        return flush_connection(slot, now);
    case piece_result::ended:
        return finish_request(slot, owner, owner.state.status, now);
    case piece_result::unread:
        close_connection(slot);
        return connection_result::closed;
    case piece_result::no_room:
        return fail_connection(slot, errno);
    }
    return connection_result::open;
}

} // namespace

bool open_connection(connection& slot, int fd, std::int64_t now)
{
    if (!reserve_region(slot.memory.input, INPUT_SIZE)) {
        return false;
    }
    slot.state = {};
    slot.state.fd = fd;
    slot.state.life = connection_life::open;
    slot.state.idle_since = ++serial;
    // A new connection is no kept one: it must bring a request in time.
    slot.state.owing_since = now;
    made_progress(slot, now);
    return true;
}

void close_connection(connection& slot)
{
    for (request& each : used_requests(slot)) {
        if (each.state.id != 0) {
            free_request(slot, each);
        }
    }
    drop_output(slot.output);
    // The memory goes back before the peer can see the close.
    trim_output(slot.output, KEPT_REGION_SIZE);
    close(slot.state.fd);
    slot.state = {};
}

connection_result fail_connection(connection& slot, int error)
{
    std::fprintf(stderr, "folia.cgi: FastCGI connection: Error %d (%s)\n", error, std::strerror(error));
    close_connection(slot);
    return connection_result::closed;
}

connection_result finish_request(connection& slot, request& owner, int status, std::int64_t now)
{
    unsigned char end[REQUEST_END_SIZE];
    const unsigned id = owner.state.id;
    const std::size_t length = make_request_end(end, id, status, owner.state.used_stderr);
    if (!send_request_end(slot.output, slot.state.fd, id, end, length)) {
        const int error = errno;
        retire_request(slot, owner);
        return fail_connection(slot, error);
    }
    retire_request(slot, owner);
    return flush_connection(slot, now);
}

connection_result flush_connection(connection& slot, std::int64_t now)
{
    // A reply the socket took whole at once leaves nothing to flush.
    if (waiting_output(slot.output) > 0) {
        switch (flush_output(slot.output, slot.state.fd)) {
        case flush_result::failed:
            return fail_connection(slot, errno);
        case flush_result::moved:
            made_progress(slot, now);
            break;
        case flush_result::stalled:
            break;
        }
        if (waiting_output(slot.output) > 0) {
            return connection_result::open;
        }
    }
    const connection_state& state = slot.state;
    if (state.requests == 0) {
        relieve_output(slot.output);
    }
    if (state.life == connection_life::closing && state.requests == 0) {
        return close_or_linger(slot, now);
    }
    return connection_result::open;
}

connection_result send_span_piece(connection& slot, std::int64_t now)
{
    const piece_turn turn = take_next_piece(slot, now);
    return turn.owner == nullptr ? connection_result::open : after_piece(slot, *turn.owner, turn.result, now);
}

connection_result send_stored_piece(connection& slot, request& owner, std::int64_t now)
{
    return after_piece(slot, owner, take_stored_piece(slot, owner), now);
}

void release_slot(connection& slot)
{
    for (request& each : slot.requests) {
        release_region(each.memory.params);
        release_region(each.memory.variables);
    }
    release_region(slot.memory.input);
    trim_output(slot.output, 0);
}

connection_result parse_input(connection& slot, std::int64_t now)
{
    connection_state& state = slot.state;
    if (state.life == connection_life::lingering) {
        return connection_result::open;
    }
    const auto* input = reinterpret_cast<const unsigned char*>(slot.memory.input.data);
    bool held = false;
    while (!held && waiting_output(slot.output) < OUTPUT_MARK) {
        record_view record;
        const record_status status =
            read_record(input + state.input_start, state.input_end - state.input_start, &record);
        if (status == record_status::partial) {
            break;
        }
        if (status == record_status::broken) {
            return break_stream(slot);
        }
        switch (take_record(slot, record, now)) {
        case record_effect::taken:
            state.input_start += record.size;
            break;
        case record_effect::held:
            held = true;
            break;
        case record_effect::broken:
            return break_stream(slot);
        }
    }
    if (state.input_start == state.input_end) {
        state.input_start = 0;
        state.input_end = 0;
    } else if (state.input_end == slot.memory.input.size) {
        // A record cut by the end of the input continues at its front.
        std::memmove(slot.memory.input.data, input + state.input_start, state.input_end - state.input_start);
        state.input_end -= state.input_start;
        state.input_start = 0;
    }
    // A record may have ended the last request of a closing connection (the
    // body's end of one answered, a begin record of its id): with nothing
    // left to send, nothing else would close it.
    if (state.life == connection_life::closing && state.requests == 0 && waiting_output(slot.output) == 0) {
        return close_or_linger(slot, now);
    }
    if (!state.peer_ended) {
        return connection_result::open;
    }
    // The peer has sent all it will send. The requests it completed are
    // still answered; those it left unfinished, or a record cut short,
    // cannot be.
    const bool unparsed = state.input_end > state.input_start;
    if (unparsed && (held || waiting_output(slot.output) >= OUTPUT_MARK)) {
        return connection_result::open;
    }
    if (unparsed) {
        return break_stream(slot);
    }
    drop_unfinished(slot);
    return stop_connection(slot);
}

connection_result read_connection(connection& slot, std::int64_t now)
{
    connection_state& state = slot.state;
    if (state.life == connection_life::lingering) {
        return discard_input(slot);
    }
    state.unread = false;
    const ssize_t got = recv(state.fd, slot.memory.input.data + state.input_end,
                             slot.memory.input.size - state.input_end, MSG_DONTWAIT);
    if (got > 0) {
        state.input_end += static_cast<std::size_t>(got);
        made_progress(slot, now);
    } else if (got == 0) {
        state.peer_ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A reset before a reply: nothing to answer, nothing to report.
        close_connection(slot);
        return connection_result::closed;
    }
    return parse_input(slot, now);
}

bool wants_input(const connection& slot)
{
    const connection_state& state = slot.state;
    if (state.life == connection_life::lingering) {
        return true;
    }
    // A closing connection still reads the rest of the requests it has
    // begun.
    return !state.peer_ended && (state.life == connection_life::open || state.requests > 0)
           && state.input_end < slot.memory.input.size && waiting_output(slot.output) < OUTPUT_MARK;
}

connection_result serve_input(connection& slot, bool readable, std::int64_t now)
{
    if (readable && wants_input(slot)) {
        return read_connection(slot, now);
    }
    if (has_input(slot) && waiting_output(slot.output) < OUTPUT_MARK) {
        return parse_input(slot, now);
    }
    return connection_result::open;
}

bool has_input(const connection& slot)
{
    return slot.state.input_end > slot.state.input_start && slot.state.life != connection_life::lingering;
}

connection_result stop_connection(connection& slot)
{
    if (slot.state.life == connection_life::open) {
        slot.state.life = connection_life::closing;
    }
    for (request& each : used_requests(slot)) {
        if (each.state.id != 0 && each.state.phase == request_phase::draining) {
            free_request(slot, each);
        }
    }
    if (slot.state.requests == 0 && waiting_output(slot.output) == 0 && slot.state.life == connection_life::closing) {
        close_connection(slot);
        return connection_result::closed;
    }
    return connection_result::open;
}

void close_now(connection& slot)
{
    // What came meanwhile is taken first, so that the close finds nothing
    // unread to answer with a reset.
    if (slot.state.life == connection_life::lingering && discard_input(slot) == connection_result::closed) {
        return;
    }
    close_connection(slot);
}

bool is_idle(const connection& slot)
{
    const connection_state& state = slot.state;
    return state.life == connection_life::open && state.keep && state.requests == 0 && !state.peer_ended
           && state.owing_since == 0 && state.input_start == state.input_end && waiting_output(slot.output) == 0;
}

bool is_draining(const connection& slot)
{
    const connection_state& state = slot.state;
    return state.life == connection_life::open && state.requests > 0 && state.ready == 0 && state.spans == 0
           && !owes_params(slot) && waiting_output(slot.output) == 0;
}

std::int64_t next_deadline(const connection& slot)
{
    const connection_state& state = slot.state;
    if (state.life == connection_life::lingering) {
        return state.linger_since + LINGER_DEADLINE;
    }
    if (is_idle(slot)) {
        return NO_DEADLINE;
    }
    // The clock of progress runs while the connection waits for its peer or
    // for storage, not while it waits for the responder: a ready request
    // held back by the process's output (not by output of its own that its
    // peer leaves unread), a span whose next piece waits for room in the
    // process's output. Answering, taking a piece and an answer of storage
    // are progress.
    const bool waits_on_responder = waiting_output(slot.output) < OUTPUT_MARK
                                    && (state.ready > state.ready_on_storage
                                        || (state.spans > state.spans_on_storage && !may_take_piece(slot.output)));
    std::int64_t deadline = waits_on_responder ? NO_DEADLINE : state.progress_since + PROGRESS_DEADLINE;
    if (state.owing_since != 0) {
        deadline = std::min(deadline, state.owing_since + REQUEST_DEADLINE);
    }
    return deadline;
}

connection_watch watch_connection(const connection& slot)
{
    return {wants_input(slot), waiting_output(slot.output) > 0 || takes_piece(slot), is_draining(slot),
            next_deadline(slot)};
}

namespace {

// Whether a ready request of the connection may be answered now.
bool answers_ready(const connection& slot, bool answers_held)
{
    return !answers_held && slot.state.ready > slot.state.ready_on_storage && may_answer(slot);
}

} // namespace

turn_result serve_span_turn(connection& slot, bool writable, bool readable, bool answers_held, std::int64_t now)
{
    if (writable && waiting_output(slot.output) > 0 && flush_connection(slot, now) == connection_result::closed) {
        return turn_result::closed;
    }
    if (serve_input(slot, readable, now) == connection_result::closed) {
        return turn_result::closed;
    }
    if (answers_ready(slot, answers_held)) {
        return turn_result::answer;
    }
    if (send_span_piece(slot, now) == connection_result::closed) {
        return turn_result::closed;
    }
    if (has_span(slot)) {
        return turn_result::open;
    }
    // The span that ended with this piece frees the records held behind
    // it: the next request of its id, which nothing else would parse now if
    // the piece has left whole.
    if (serve_input(slot, false, now) == connection_result::closed) {
        return turn_result::closed;
    }
    return answers_ready(slot, answers_held) ? turn_result::answer : turn_result::open;
}
