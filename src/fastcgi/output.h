// A connection's output: the records its requests' replies make, written
// straight to the socket where it takes them and queued where it does not,
// and the pieces of the spans being sent.
//
// The held write: a large write of a reply whose bytes lie in a buffer the
// request handling keeps between requests (is_kept_buffer: the work buffer,
// the kept span buffer) is not copied. The output keeps pointing at those
// bytes after the write has returned (connection_state's `held`), so that
// they leave in one write with what follows them: the request's end
// (send_request_end), or the span's first piece (take_span_hand_over).
// This holds only because the request handling writes nothing more into those
// buffers until its next request begins, and the held write always leaves,
// or is queued, before the request is retired.
#pragma once

#include "connection.h"

#include <cstddef>
#include <cstdint>

// Bytes waiting in the connection's output.
inline std::size_t waiting_output(const connection& slot)
{
    return slot.state.output_end - slot.state.output_start;
}

// Bytes waiting in all connections together.
std::size_t process_waiting_output();

// Appends `size` bytes of whole records to the output. False, with errno
// set, when the connection cannot take them.
bool queue_bytes(connection& slot, const void* data, std::size_t size);

// Appends records of `type` for `owner` holding `size` bytes of `data`
// (several records when it is longer than one may be), behind the held
// write. False, with errno set, when the connection cannot take them.
bool queue_stream(connection& slot, request& owner, unsigned char type, const char* data, std::size_t size);

// Sends `size` bytes of `data` as FCGI_STDOUT records of `owner` straight
// to the socket behind what waits, queueing only what the socket does not
// take. With `lasting` (the bytes stay as they are until the request is
// finished) they are the held write instead (above). False,
// with errno set, when the connection fails.
bool send_stream_direct(connection& slot, request& owner, const char* data, std::size_t size, bool lasting);

// Gives `owner` the rest of its span: `length` bytes of the open document
// `fd` from `offset`, sent in pieces as the connection drains. A held write
// of the span's first piece leaves first, as far as the socket takes it;
// its records that have not begun to leave are read again with the rest, so
// that they wait in no memory. False, with errno set, when the connection
// fails; the document is the request's either way.
bool take_span_hand_over(connection& slot, request& owner, int fd, long long offset, std::size_t length);

// Ends `owner`: its streams' empty records and FCGI_END_REQUEST with
// `status`, in one write with the held write, then retire_request. False,
// with errno set, when the output cannot take them.
bool send_request_end(connection& slot, request& owner, int status);

// Sends what waits; closed when the socket fails or a closing connection is
// done. `now` marks progress for the write deadline.
[[nodiscard]] connection_result send_output(connection& slot, std::int64_t now);

// Whether a span of the connection may take its next piece now: little
// waits on it, and less than SPAN_OUTPUT_LIMIT in all.
bool may_take_piece(const connection& slot);

// Whether a span of the connection takes its next piece when its socket has
// room: one does not wait for storage, and it may take one.
bool takes_piece(const connection& slot);

// Whether the connection has a span being sent.
inline bool has_span(const connection& slot)
{
    return slot.state.spans > 0;
}

// Reads the next piece of one of its spans, in turn, into the output while
// it may take one, and ends a request at its span's end. Closed, and
// reported, when a read fails.
[[nodiscard]] connection_result send_span_pieces(connection& slot, std::int64_t now);

// Puts the piece that a storage worker read for `owner`'s span into the
// output, as send_span_pieces does with a piece it reads, and gives back the
// request's task.
[[nodiscard]] connection_result take_stored_piece(connection& slot, request& owner, std::int64_t now);

// Sets how large a write that carries an FCGI_END_REQUEST record may be on
// the connection's socket of address `family` (joined_end_limit).
void set_joined_end_limit(connection& slot, int family);

// Drops what waits (the connection is closing for good).
void drop_output(connection& slot);

// Gives back the output memory of a drained connection past `kept` bytes
// (all of it for 0), counted off the memory the outputs hold together.
void trim_output(connection& slot, std::size_t kept);
