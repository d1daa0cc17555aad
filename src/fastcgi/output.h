// A connection's output: the records its requests' replies make, written
// straight to the socket where it takes them and queued where it does not,
// and the room laid out for a span's next piece. It knows records and
// bytes, not requests or connections: each function takes the output and
// its socket, and says what happened; what follows from that (a request's
// end, a connection's close) is the caller's.
//
// The held write: a large write of a reply whose bytes lie in a buffer the
// request handling keeps between requests (is_kept_buffer: the work buffer,
// the kept span buffer) is not copied. The output keeps pointing at those
// bytes after the write has returned (output_state's `held`), so that they
// leave in one write with what follows them: the request's end
// (send_request_end), or the span's first piece (send_held_write). This
// holds only because the request handling writes nothing more into those
// buffers until its next request begins, and the held write always leaves,
// or is queued, before the request is retired: the next write of the same
// reply, its end, or its span's hand-over takes it.
#pragma once

#include "memory.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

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

// Output records of a span's pieces and of large writes carry up to this
// much content: 64 KiB on the wire, header included. Smaller records are of
// FCGI_MAX_CONTENT_LEN: a record holds what its length field can say.
constexpr std::size_t RECORD_CONTENT_SIZE = 65536 - FCGI_HEADER_LEN;
// A span's piece: up to this many such records, read with one call.
constexpr std::size_t PIECE_RECORDS = 4;
constexpr std::size_t PIECE_SIZE = PIECE_RECORDS * (RECORD_CONTENT_SIZE + FCGI_HEADER_LEN);

// No FCGI_END_REQUEST record waits in the output.
constexpr std::size_t NO_END_RECORD = SIZE_MAX;
// A write that carries an FCGI_END_REQUEST record ends with it and holds at
// most the output's joined-end limit, the record included: a write this
// small reaches the peer in one piece (within one TCP segment of any path;
// a unix socket's is larger, set_joined_end_limit). Apache's
// mod_proxy_fcgi reads the record's body with one read and leaves what it
// did not get to be read as the next request's first header (503, "Got
// bogus version 0"), so the record of a larger reply leaves alone, once the
// rest has left.
constexpr std::size_t JOINED_END_LIMIT = 1024;

// What an output resets to when its connection closes: `state = {}`.
struct output_state {
    // Records waiting for the socket: [start, end) of the output's memory.
    std::size_t start = 0;
    std::size_t end = 0;
    // Whole records follow `scan`; those before it have been looked at for
    // the FCGI_END_REQUEST records among them, the first of which not yet
    // sent begins at end_record_at (NO_END_RECORD for none).
    std::size_t scan = 0;
    std::size_t end_record_at = NO_END_RECORD;
    std::size_t joined_end_limit = JOINED_END_LIMIT;
    // The held write of the reply being made (above): null for none.
    const char* held = nullptr;
    std::size_t held_size = 0;
};

// A connection slot's output: its memory stays with the slot from one
// connection to the next (less what trim_output gives back).
struct connection_output {
    region memory;
    output_state state;
};

// Bytes waiting in the output.
inline std::size_t waiting_output(const connection_output& out)
{
    return out.state.end - out.state.start;
}

// Bytes waiting in all outputs together: kept by the output's functions
// alone, read where the loop decides what may be sent next.
inline std::size_t outputs_waiting = 0;
inline std::size_t process_waiting_output()
{
    return outputs_waiting;
}

// Whether a span may put its next piece into the output now: little waits
// in it, and less than SPAN_OUTPUT_LIMIT in all.
inline bool may_take_piece(const connection_output& out)
{
    return waiting_output(out) < OUTPUT_MARK && process_waiting_output() < SPAN_OUTPUT_LIMIT;
}

// Appends `size` bytes of whole records. False, with errno set, when the
// output cannot take them.
[[nodiscard]] bool queue_bytes(connection_output& out, const void* data, std::size_t size);

// Appends records of `type` for request `id` holding `size` bytes of `data`
// (several records when it is longer than one may be), behind the held
// write, which is sent on `fd` first. False, with errno set, when the
// socket fails or the output cannot take them.
[[nodiscard]] bool queue_stream(connection_output& out, int fd, unsigned id, unsigned char type, const char* data,
                                std::size_t size);

// Sends `size` bytes of `data` as FCGI_STDOUT records of request `id`
// straight to the socket `fd` behind what waits, queueing only what the
// socket does not take. With `lasting` (the bytes stay as they are until
// the request is finished) they are the held write instead (above). False,
// with errno set, when the socket fails or the output cannot take them.
[[nodiscard]] bool send_stream_direct(connection_output& out, int fd, unsigned id, const char* data, std::size_t size,
                                      bool lasting);

// Sends the held write, if any, as FCGI_STDOUT records of request `id` as
// far as the socket takes them; the records that have not begun to leave
// are not kept, and the length of their content goes to `*unsent` (0 for
// none). False, with errno set, when the socket fails.
[[nodiscard]] bool send_held_write(connection_output& out, int fd, unsigned id, std::size_t* unsent);

// Sends the `length` bytes of a request's end records `end` (its streams'
// empty records, then FCGI_END_REQUEST) behind the held write of request
// `id`: in one write with it where that is within the joined-end limit,
// else with the FCGI_END_REQUEST record alone after the rest. False, with
// errno set, when the socket fails or the output cannot take them.
[[nodiscard]] bool send_request_end(connection_output& out, int fd, unsigned id, const unsigned char* end,
                                    std::size_t length);

// What a flush of the output did.
enum class flush_result {
    failed,  // the socket failed; errno says why
    stalled, // nothing left: nothing waited, or the socket took nothing
    moved,   // bytes left (all of them or some)
};

// Writes what waits to `fd` as far as the socket takes it.
[[nodiscard]] flush_result flush_output(connection_output& out, int fd);

// Makes room for a span's next piece of at most `left` bytes at the end of
// the output and lays it out: the place of each record's content, straight
// behind the place of its header, in `parts`. The count of records; 0, with
// errno set, when the output cannot grow.
[[nodiscard]] std::size_t lay_out_piece(connection_output& out, std::uint64_t left, iovec* parts);

// Makes the first `got` bytes of a piece laid out in `parts` records of
// request `id` at the end of the output.
void add_piece(connection_output& out, unsigned id, const iovec* parts, std::size_t records, std::size_t got);

// Sets how large a write that carries an FCGI_END_REQUEST record may be on
// the socket `fd` of address `family` (JOINED_END_LIMIT).
void set_joined_end_limit(connection_output& out, int fd, int family);

// Drops what waits and resets the output's state (its connection is
// closing for good).
void drop_output(connection_output& out);

// Gives back the memory of an output past `kept` bytes (all of it for 0),
// counted off the memory the outputs hold together.
void trim_output(connection_output& out, std::size_t kept);

// Gives back the memory of a drained output past KEPT_REGION_SIZE where
// the outputs together hold more than they keep mapped.
void relieve_output(connection_output& out);
