// A responder's connections and the requests they carry: how a connection
// lives (open, closing, lingering), how the records read from it move its
// requests along, and every decision about a request's end and a
// connection's close, taken on what its output and its spans report.
#pragma once

#include "slots.h"
#include "spans.h"

#include <cstddef>
#include <cstdint>

// Connections one process holds at once, and requests one connection
// carries at once (MAX_CONNECTION_REQUESTS, slots.h): what FCGI_GET_VALUES
// answers.
constexpr std::size_t MAX_CONNECTIONS = 1024;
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
constexpr std::size_t MANAGEMENT_ANSWER_SIZE = management_answer_size(RESPONDER_VALUES);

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

// Ends `owner` with `status`: its end records leave behind the rest of its
// reply, its slot goes free (or waits for its request body to end), a
// connection whose request did not ask to be kept takes no more, and what
// waits is flushed (flush_connection). Closed when the connection failed.
[[nodiscard]] connection_result finish_request(connection& slot, request& owner, int status, std::int64_t now);

// Sends what waits in the output: `now` marks progress where bytes left.
// Once all has left, a connection with no request gives back output memory
// past what is kept where the outputs hold much, and a closing one with no
// request closes or lingers. Closed when the socket failed or it closed.
[[nodiscard]] connection_result flush_connection(connection& slot, std::int64_t now);

// One of the connection's spans, in turn, takes its next piece where it may
// (spans.h); the piece is flushed, and a span that ends with it finishes
// its request. Closed when a read or the connection failed.
[[nodiscard]] connection_result send_span_piece(connection& slot, std::int64_t now);

// The piece a storage worker read for `owner`'s span goes out, as
// send_span_piece sends one it reads. Closed when a read or the connection
// failed.
[[nodiscard]] connection_result send_stored_piece(connection& slot, request& owner, std::int64_t now);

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

// Reads the socket where `readable` and the connection wants input
// (read_connection), else parses the records held back while output waited
// or a request was answered, where output leaves room for them.
[[nodiscard]] connection_result serve_input(connection& slot, bool readable, std::int64_t now);

// What a span turn of a connection leaves to the responder.
enum class turn_result {
    open,   // served as far as it goes
    answer, // a request is ready to be answered before the span's next piece
    closed,
};

// One turn of a connection that sends a span, for what the loop's wait
// reported: its output is flushed where `writable`, its socket read where
// `readable` (else the records held back are parsed, serve_input), and then
// one of its spans takes its next piece (send_span_piece). A request that
// becomes ready on the way, and may be answered now (not `answers_held`,
// may_answer), goes first: the turn stops before the piece and says so,
// and once the responder has answered, the connection takes the rest of
// its turn with neither a flush nor a read.
[[nodiscard]] turn_result serve_span_turn(connection& slot, bool writable, bool readable, bool answers_held,
                                          std::int64_t now);

// Whether the process may begin a new answer on the connection: little
// waits on it, and less than PROCESS_OUTPUT_LIMIT in all.
inline bool may_answer(const connection& slot)
{
    return waiting_output(slot.output) < OUTPUT_MARK && process_waiting_output() < PROCESS_OUTPUT_LIMIT;
}

// Whether its socket may be read, or its input parsed, once more: records
// are held back, or the socket may hold some.
bool has_input(const connection& slot);

// Takes no more requests: closing once what it has begun is answered and
// sent, at once when nothing is.
[[nodiscard]] connection_result stop_connection(connection& slot);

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

// The time at which the connection is closed unless its state changes
// first, or NO_DEADLINE.
std::int64_t next_deadline(const connection& slot);

// What the loop's wait watches an open connection for, and until when:
// all the loop asks of a connection before each wait, in one call.
struct connection_watch {
    bool readable;         // its socket's input is wanted (wants_input)
    bool writable;         // output waits, or a span takes a piece once the socket has room
    bool draining;         // is_draining
    std::int64_t deadline; // next_deadline
};
connection_watch watch_connection(const connection& slot);
