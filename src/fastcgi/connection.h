// A responder's connection slots: what each holds, the record layer that
// reads a web server's records into requests, and the output that waits for
// the socket.
#pragma once

#include <cstddef>
#include <cstdint>

// Connections one process holds at once. Past it a new connection replaces
// the oldest idle kept one, or waits in the listening socket's queue.
constexpr std::size_t MAX_CONNECTIONS = 128;
// A request's parameter block (the name-value pairs of all its FCGI_PARAMS
// records) and its variables: past either the connection is closed.
constexpr std::size_t PARAMS_CAP = std::size_t{2} << 20;
constexpr std::size_t MAX_VARIABLES = 4096;
// What one connection's socket may leave waiting: the largest reply a
// request can make (a span of the kept buffer, or a debug listing that shows
// the parameters twice), and the answers to management records read meanwhile.
constexpr std::size_t OUTPUT_CAP = 2 * PARAMS_CAP + (std::size_t{256} << 10);
// Input is read and parsed only while less than this waits to be sent, so
// that a peer that sends without reading makes the responder queue no more.
constexpr std::size_t OUTPUT_MARK = std::size_t{64} << 10;
// The responder answers a new request only while less than this waits in
// all its connections together; spans take their next piece only while
// less than SPAN_OUTPUT_LIMIT waits, so that however many spans are being
// sent, the room between the two is left for new answers.
constexpr std::size_t PROCESS_OUTPUT_LIMIT = std::size_t{32} << 20;
constexpr std::size_t SPAN_OUTPUT_LIMIT = PROCESS_OUTPUT_LIMIT / 2;
// What a slot keeps of its memory after use; the rest goes back to the system.
constexpr std::size_t KEPT_SLOT_MEMORY = std::size_t{64} << 10;

// Deadlines, in milliseconds (next_deadline). A connection must complete a
// request's parameters within REQUEST_DEADLINE of its accept or of the
// first FCGI_BEGIN_REQUEST after its last request's parameters were
// complete, whatever else it sends; its waiting output must make progress
// within WRITE_DEADLINE; a closing connection discards input for
// LINGER_DEADLINE at most. A kept connection idle between requests has no
// deadline.
constexpr std::int64_t REQUEST_DEADLINE = 30000;
constexpr std::int64_t WRITE_DEADLINE = 30000;
constexpr std::int64_t LINGER_DEADLINE = 5000;

// Where a connection's current request is.
enum class request_phase : unsigned char {
    none,    // no request: a new connection, or one between requests
    params,  // FCGI_BEGIN_REQUEST read, its parameters arriving
    ready,   // parameters complete, waiting to be answered
    sending, // answered, the rest of its span still being read and sent
};

struct connection {
    int fd; // -1 for a free slot
    request_phase phase;
    bool keep;        // the current or last request asked for FCGI_KEEP_CONN
    bool stdin_ended; // the current or last request's FCGI_STDIN has ended
    bool closing;     // closes once its output has left
    bool lingering;   // write side shut down, input discarded until the end
    bool peer_ended;  // the peer has shut down its side
    bool used_stderr; // the reply wrote FCGI_STDERR records
    bool unread;      // accepted, and not yet read from
    unsigned request_id;
    // When the connection was accepted or last became idle, for choosing
    // the oldest idle one, and when its request became ready, for the order
    // of answers: numbers of one count that only grows.
    std::uint64_t idle_since;
    std::uint64_t ready_since;
    // Since when, in milliseconds, 0 for none: the connection owes a
    // request's parameters, its output has waited without progress, it
    // has lingered. Its deadline comes from these (next_deadline).
    std::int64_t owing_since;
    std::int64_t output_since;
    std::int64_t linger_since;

    // The slot's memory, mapped at its first use and kept with it.
    char* memory;
    // Bytes read and not yet parsed: [input_start, input_end) of input.
    char* input;
    std::size_t input_start;
    std::size_t input_end;
    // The current request's parameter block, turned into NAME=value strings
    // in place once complete, and the variables pointing into it.
    char* params;
    std::size_t params_length;
    std::size_t params_touched;
    char** variables;
    // Records waiting for the socket: [output_start, output_end) of output.
    char* output;
    std::size_t output_start;
    std::size_t output_end;
    std::size_t output_touched;
    // A large write of the reply held back, so that it leaves in one write
    // with what follows it (the request's end records): bytes in a buffer
    // that the request handling keeps until the next request; null for none.
    const char* held;
    std::size_t held_size;

    // The rest of a span being sent: the open document, the offset of its
    // next byte and the bytes still to read from it; -1 for none.
    int span_fd;
    long long span_offset;
    std::uint64_t span_left;
    int status; // the application status of the request being sent
};

// A time past every deadline: none.
constexpr std::int64_t NO_DEADLINE = INT64_MAX;

// The time at which the connection is closed unless its state changes
// first, or NO_DEADLINE.
std::int64_t next_deadline(const connection& slot);

// What became of a connection after its input or output was handled.
enum class connection_result { open, closed };

// Maps the slot's memory if it has none yet; false when memory is short.
bool prepare_slot(connection& slot);

// Gives a free slot the connection `fd`, accepted at `now`.
void open_connection(connection& slot, int fd, std::int64_t now);

// Closes the connection and resets the slot for its next use, keeping its
// memory (less what is beyond KEPT_SLOT_MEMORY).
void close_connection(connection& slot);

// Closes the connection now: a lingering one after taking what its socket
// holds.
void end_lingering(connection& slot);

// Reads what the socket holds and parses the records it completes; a
// request whose parameters are complete becomes ready. Closed when the
// stream is broken or the peer has gone with nothing left to answer.
connection_result read_connection(connection& slot, std::int64_t now);

// Parses the records already read, as far as the waiting output allows,
// and closes a connection whose peer has ended with nothing left to answer.
connection_result parse_records(connection& slot, std::int64_t now);

// Sends what waits; closed when the socket fails or a closing connection is
// done. `now` refreshes the write deadline on progress.
connection_result send_output(connection& slot, std::int64_t now);

// Appends a record of `type` for the current request holding `size` bytes
// of `data` (several records when it is longer than one may be), behind the
// held write. False, with errno set, when the connection cannot take it.
bool queue_stream(connection& slot, unsigned char type, const char* data, std::size_t size);

// Sends `size` bytes of `data` as FCGI_STDOUT records straight to the
// socket behind what waits, queueing only what the socket does not take.
// With `lasting` (the bytes stay as they are until the request is
// finished) they are held instead, to leave with what follows them. False,
// with errno set, when the connection fails.
bool send_stream_direct(connection& slot, const char* data, std::size_t size, bool lasting);

// Gives the connection the rest of its request's span: `length` bytes of
// the open document `fd` from `offset`, sent in pieces as it drains. A held
// write of the span's first piece leaves first, as far as the socket takes
// it; its records that have not begun to leave are read again with the
// rest, so that they wait in no memory. False, with errno set, when the
// connection fails.
bool take_span(connection& slot, int fd, long long offset, std::size_t length);

// Ends the current request: its streams' empty records and FCGI_END_REQUEST
// with `status`, in one write with the held write. A connection without
// FCGI_KEEP_CONN closes after it. False, with errno set, when the output
// cannot take them.
bool finish_request(connection& slot, int status);

// Reads the next pieces of the span being sent into the output while it is
// low, and finishes the request at the span's end. Closed, and reported,
// when a read fails.
connection_result carry_span(connection& slot, std::int64_t now);

// Bytes waiting in the connection's output.
inline std::size_t waiting_output(const connection& slot)
{
    return slot.output_end - slot.output_start;
}

// Bytes waiting in all connections together.
std::size_t process_waiting_output();

// Whether the span being sent on the connection may take its next piece
// now: little waits in it, and less than SPAN_OUTPUT_LIMIT in all.
bool may_take_piece(const connection& slot);

// Writes the report of a connection that failed during a reply, with the
// errno `error`, to the process's standard error.
void report_connection_error(int error);
