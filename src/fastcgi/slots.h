// A responder's connection slots and the request slots each carries: what
// they hold, and the counts a connection keeps of its requests, kept where
// a request changes phase or starts or stops waiting for storage.
#pragma once

#include "memory.h"
#include "output.h"
#include "records.h"

#include <cstddef>
#include <cstdint>

// Requests one connection carries at once.
constexpr std::size_t MAX_CONNECTION_REQUESTS = 8;

struct storage_task;

// Where a request is. A free request slot has no id.
enum class request_phase : unsigned char {
    params,   // FCGI_BEGIN_REQUEST read, its parameters arriving
    ready,    // parameters complete, waiting to be answered
    sending,  // answered, the rest of its span still being read and sent
    draining, // answered whole, its FCGI_STDIN still arriving
};

// What a request resets to when it ends: `state = {}`.
struct request_state {
    unsigned id = 0; // 0 for a free slot
    request_phase phase = request_phase::params;
    bool keep = false;        // FCGI_KEEP_CONN
    bool stdin_ended = false; // its FCGI_STDIN has ended
    bool used_stderr = false; // its reply wrote FCGI_STDERR records
    // When it became ready, for the order of answers: a count that only grows.
    std::uint64_t ready_since = 0;
    std::size_t params_length = 0;
    // The rest of a span being sent: the open document, the offset of its
    // next byte and the bytes still to read; -1 for none.
    int span_fd = -1;
    long long span_offset = 0;
    std::uint64_t span_left = 0;
    int status = 0; // the application status of the span's request
    // Its call on storage (storage.h): that of its answer while ready, that
    // of its span's next piece while sending; null for none. Beside the
    // first, the companion makes a read that its answer will make next
    // (storage_plan's `also`). It waits for them while `waits_for_storage`,
    // and is not answered, or its span takes no piece, meanwhile.
    bool waits_for_storage = false;
    storage_task* task = nullptr;
    storage_task* companion = nullptr;
};

// What a request slot keeps from one request to the next: its parameter
// block, turned into NAME=value strings in place once complete, and the
// variables pointing into it.
struct request_memory {
    region params;
    region variables;
};

struct request {
    request_memory memory;
    request_state state;
};

// A request's variables, in its memory once its parameters are complete:
// MAX_VARIABLES pointers and the null pointer after them, then the values of
// the variables the request handling reads, by their places in
// REQUEST_VARIABLES (make_variables).
inline char** request_variables(request& owner)
{
    return reinterpret_cast<char**>(owner.memory.variables.data);
}
inline const char** request_variable_values(request& owner)
{
    return reinterpret_cast<const char**>(owner.memory.variables.data + (MAX_VARIABLES + 1) * sizeof(char*));
}

// How a connection lives.
enum class connection_life : unsigned char {
    free,      // no connection
    open,      // takes requests
    closing,   // takes no more requests; closes once they are answered and sent
    lingering, // write side shut down, input discarded until the peer's end
};

// What a connection resets to when it closes: `state = {}`.
struct connection_state {
    int fd = -1;
    connection_life life = connection_life::free;
    // The events the loop's wait watches it for, 0 while it is out of the
    // wait's set; closing the descriptor takes it out.
    std::uint32_t watched = 0;
    bool keep = false;       // its last answered request asked for FCGI_KEEP_CONN
    bool peer_ended = false; // the peer has shut down its side
    bool unread = true;      // accepted, and not yet read from
    // When it was accepted or last became idle, for choosing the oldest
    // idle one: a count that only grows.
    std::uint64_t idle_since = 0;
    // Since when, in milliseconds, 0 for none: it owes a request's
    // parameters, it last made progress (made_progress), it has lingered.
    // Its deadline comes from these (next_deadline).
    std::int64_t owing_since = 0;
    std::int64_t progress_since = 0;
    std::int64_t linger_since = 0;
    // Bytes read and not yet parsed: [input_start, input_end) of the input.
    std::size_t input_start = 0;
    std::size_t input_end = 0;
    // Requests in use, those of them ready and those sending a span (kept
    // by set_phase), and where the next span piece is taken from.
    std::size_t requests = 0;
    std::size_t request_limit = 0; // those in use are among the first this many
    std::size_t ready = 0;
    std::size_t spans = 0;
    std::size_t span_turn = 0;
    // Of those ready and those sending, the ones that wait for storage.
    std::size_t ready_on_storage = 0;
    std::size_t spans_on_storage = 0;
};

// What a connection slot keeps from one connection to the next: its input,
// and its output's memory (output.h).
struct connection_memory {
    region input;
};

struct connection {
    connection_memory memory;
    connection_output output;
    connection_state state;
    request requests[MAX_CONNECTION_REQUESTS];
};

// The request slots the connection has used: those in use are among them,
// so that a connection of one request at a time looks at one slot.
template <typename request_type> struct request_range {
    request_type* from;
    request_type* to;
    request_type* begin() const
    {
        return from;
    }
    request_type* end() const
    {
        return to;
    }
};
inline request_range<request> used_requests(connection& slot)
{
    return {slot.requests, slot.requests + slot.state.request_limit};
}
inline request_range<const request> used_requests(const connection& slot)
{
    return {slot.requests, slot.requests + slot.state.request_limit};
}

// Moves `owner` to `phase`, keeping the connection's counts.
inline void set_phase(connection& slot, request& owner, request_phase phase)
{
    connection_state& state = slot.state;
    state.ready -= owner.state.phase == request_phase::ready ? 1 : 0;
    state.spans -= owner.state.phase == request_phase::sending ? 1 : 0;
    owner.state.phase = phase;
    state.ready += phase == request_phase::ready ? 1 : 0;
    state.spans += phase == request_phase::sending ? 1 : 0;
}

// Marks `owner` as waiting for its task's call, or done waiting.
inline void set_storage_wait(connection& slot, request& owner, bool waiting)
{
    if (owner.state.waits_for_storage == waiting) {
        return;
    }
    owner.state.waits_for_storage = waiting;
    std::size_t& count =
        owner.state.phase == request_phase::sending ? slot.state.spans_on_storage : slot.state.ready_on_storage;
    count = waiting ? count + 1 : count - 1;
}

// Whether a request or a span of the connection waits for storage.
inline bool waits_for_storage(const connection& slot)
{
    return slot.state.ready_on_storage + slot.state.spans_on_storage > 0;
}

// Whether the connection has a span being sent.
inline bool has_span(const connection& slot)
{
    return slot.state.spans > 0;
}

// The connection made progress at `now`: it was accepted, bytes were read
// from it, or its socket took bytes of its output.
inline void made_progress(connection& slot, std::int64_t now)
{
    slot.state.progress_since = now;
}
