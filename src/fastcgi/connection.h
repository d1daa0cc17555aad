// A responder's connections and the requests they carry: what each holds,
// how a connection lives (open, closing, lingering), and how the records
// read from it move its requests along.
#pragma once

#include "memory.h"
#include "records.h"

#include <cstddef>
#include <cstdint>

// Connections one process holds at once, and requests one connection
// carries at once: what FCGI_GET_VALUES answers.
constexpr std::size_t MAX_CONNECTIONS = 1024;
constexpr std::size_t MAX_CONNECTION_REQUESTS = 8;
constexpr known_values RESPONDER_VALUES = {
    {FCGI_MAX_CONNS, "1024"},
    {FCGI_MAX_REQS, "8"},
    {FCGI_MPXS_CONNS, "1"},
};
static_assert(names_known_values(RESPONDER_VALUES), "the answer names each known value in its order");
static_assert(decimal_value(RESPONDER_VALUES[0].value) == MAX_CONNECTIONS, "FCGI_MAX_CONNS is the connection count");
static_assert(decimal_value(RESPONDER_VALUES[1].value) == MAX_CONNECTION_REQUESTS,
              "FCGI_MAX_REQS is the request count of a connection");
constexpr std::size_t VALUES_ANSWER_SIZE = values_answer_size(RESPONDER_VALUES);

// What one connection's socket may leave waiting: the largest reply a
// request can make (a span of the kept buffer, or a debug listing that shows
// the parameters twice), and the answers to management records read meanwhile.
constexpr std::size_t OUTPUT_CAP = 2 * PARAMS_CAP + (std::size_t{256} << 10);
// Input is read and parsed, and a connection's ready requests answered, only
// while less than this waits to be sent on it, so that a peer that sends
// without reading makes the responder queue no more.
constexpr std::size_t OUTPUT_MARK = std::size_t{64} << 10;
// The responder answers a new request only while less than this waits in
// all its connections together; spans take their next piece only while
// less than SPAN_OUTPUT_LIMIT waits, so that however many spans are being
// sent, the room between the two is left for new answers.
constexpr std::size_t PROCESS_OUTPUT_LIMIT = std::size_t{32} << 20;
constexpr std::size_t SPAN_OUTPUT_LIMIT = PROCESS_OUTPUT_LIMIT / 2;
// Bytes read and not yet parsed: room for at least one record of the
// largest size.
constexpr std::size_t INPUT_SIZE = std::size_t{128} << 10;
static_assert(INPUT_SIZE >= FCGI_MAX_RECORD_LEN, "the input holds the largest record");

// Deadlines, in milliseconds (next_deadline; REQUEST_DEADLINE and
// PROGRESS_DEADLINE in records.h). Every connection but a kept one idle
// between requests must make progress (bytes read from it, or bytes of its
// output taken by its socket) within PROGRESS_DEADLINE of the last,
// whatever it waits for: a request's parameters or body, the rest of a
// record, a reader to take its output, or the room in the socket for a
// span's next piece. It must also complete a request's parameters within
// REQUEST_DEADLINE of its accept or of the first FCGI_BEGIN_REQUEST after
// its last request's parameters were complete, whatever else it sends; a
// request that ends before its parameters (aborted, refused) stops that
// clock. A lingering connection discards input for LINGER_DEADLINE at most.
constexpr std::int64_t LINGER_DEADLINE = 5000;
// A time past every deadline: none.
constexpr std::int64_t NO_DEADLINE = INT64_MAX;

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

// No FCGI_END_REQUEST record waits in the output.
constexpr std::size_t NO_END_RECORD = SIZE_MAX;
// A write that carries an FCGI_END_REQUEST record ends with it and holds at
// most the connection's joined-end limit, the record included: a write this
// small reaches the peer in one piece (within one TCP segment of any path;
// a unix socket's is larger, set_joined_end_limit). Apache's
// mod_proxy_fcgi reads the record's body with one read and leaves what it
// did not get to be read as the next request's first header (503, "Got
// bogus version 0"), so the record of a larger reply leaves alone, once the
// rest has left.
constexpr std::size_t JOINED_END_LIMIT = 1024;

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
    // Records waiting for the socket: [output_start, output_end) of the output.
    std::size_t output_start = 0;
    std::size_t output_end = 0;
    // Whole records follow output_scan in the output; those before it have
    // been looked at for the FCGI_END_REQUEST records among them, the first
    // of which not yet sent begins at end_record_at (NO_END_RECORD for none).
    std::size_t output_scan = 0;
    std::size_t end_record_at = NO_END_RECORD;
    std::size_t joined_end_limit = JOINED_END_LIMIT;
    // The held write of the reply being made (output.h): null for none.
    const char* held = nullptr;
    std::size_t held_size = 0;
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

// What a connection slot keeps from one connection to the next.
struct connection_memory {
    region input;
    region output;
};

struct connection {
    connection_memory memory;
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

// What became of a connection after its input or output was handled.
enum class connection_result { open, closed };

// Gives a free slot the connection `fd`, accepted at `now`. False when the
// slot cannot get its memory; the descriptor is then the caller's.
bool open_connection(connection& slot, int fd, std::int64_t now);

// Closes the connection and resets the slot and its requests for their next
// use, keeping their memory (less what is beyond KEPT_REGION_SIZE).
void close_connection(connection& slot);

// The one way a connection fails during a reply: reported on standard
// error with the errno `error`, then closed.
[[nodiscard]] connection_result fail_connection(connection& slot, int error);

// Gives back all the slot's memory; the slot must be free.
void release_slot(connection& slot);

// Reads what the socket holds and parses the records it completes; a
// request whose parameters are complete becomes ready. Closed when the
// socket fails, or the peer has gone with nothing left to answer.
[[nodiscard]] connection_result read_connection(connection& slot, std::int64_t now);

// Parses the records already read, as far as the waiting output and the
// requests allow, and closes a connection whose peer has ended with nothing
// left to answer.
[[nodiscard]] connection_result parse_input(connection& slot, std::int64_t now);

// Whether the connection is read when its socket has input.
bool wants_input(const connection& slot);

// Whether its socket may be read, or its input parsed, once more: records
// are held back, or the socket may hold some.
bool has_input(const connection& slot);

// Moves `owner` to `phase`, keeping the connection's counts.
void set_phase(connection& slot, request& owner, request_phase phase);

// A request is done with its answer: its slot goes free (or waits for its
// request body to end), and a connection whose request did not ask to be
// kept takes no more.
void retire_request(connection& slot, request& done);

// Takes no more requests: closing once what it has begun is answered and
// sent, at once when nothing is.
[[nodiscard]] connection_result stop_connection(connection& slot);

// Closes a connection whose requests are all answered and whose output has
// all left: at once when the peer has ended, else after lingering.
[[nodiscard]] connection_result close_or_linger(connection& slot, std::int64_t now);

// Closes the connection now: a lingering one after taking what its socket
// holds.
void close_now(connection& slot);

// A kept connection between requests with nothing in hand (no request, not
// even one whose body still arrives; nothing to parse or send): only such a
// connection may be closed to make room.
bool is_idle(const connection& slot);

// A kept connection whose requests are all answered, one of them at least
// still receiving its body, with nothing to parse or send. A web server
// that passes a body on as its reader sends it (Apache) may keep such a
// connection for as long as that takes, or, having read the answer, send
// its next request on it without the rest of the body.
bool is_draining(const connection& slot);

// Whether a request or a span of the connection waits for storage.
inline bool waits_for_storage(const connection& slot)
{
    return slot.state.ready_on_storage + slot.state.spans_on_storage > 0;
}

// Marks `owner` as waiting for its task's call, or done waiting.
void set_storage_wait(connection& slot, request& owner, bool waiting);

// The connection made progress at `now`: it was accepted, bytes were read
// from it, or its socket took bytes of its output.
inline void made_progress(connection& slot, std::int64_t now)
{
    slot.state.progress_since = now;
}

// The time at which the connection is closed unless its state changes
// first, or NO_DEADLINE.
std::int64_t next_deadline(const connection& slot);
