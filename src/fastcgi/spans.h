// The spans a connection sends: the hand-over of a span's rest from the
// request handling, its pieces read from the document into the output as
// the connection drains (at once where the bytes are in memory, else by a
// storage worker), and which span takes the next piece. A span reports
// what became of its piece; its request's end and its connection's close
// are the connection's (connection.h).
#pragma once

#include "slots.h"

#include <cstddef>
#include <cstdint>

// Takes the request handling's hand-over of `owner`'s span: `length` bytes
// of the open document `fd` from `offset`, sent in pieces as the connection
// drains. A held write of the span's first piece leaves first, as far as
// the socket takes it; its records that have not begun to leave are read
// again with the rest, so that they wait in no memory. False, with errno
// set, when the socket fails; the document is the request's either way.
bool take_span_hand_over(connection& slot, request& owner, int fd, long long offset, std::size_t length);

// Whether a span of the connection takes its next piece when its socket has
// room: one does not wait for storage, and the output may take a piece.
inline bool takes_piece(const connection& slot)
{
    return slot.state.spans > slot.state.spans_on_storage && may_take_piece(slot.output);
}

// What became of a span's turn.
enum class piece_result {
    none,    // no span took a piece: none may, or each waits for storage
    taken,   // a piece went into the output
    stored,  // a storage worker reads the piece (send_stored_piece)
    ended,   // the span's last piece went into the output: its request ends
    unread,  // the document's read failed, reported: the reply is cut
    no_room, // the output could not grow; errno says why
};

struct piece_turn {
    piece_result result;
    request* owner; // the span's request; null for none
};

// One of the connection's spans, in turn from the last that took one,
// takes its next piece, while the output may take one.
[[nodiscard]] piece_turn take_next_piece(connection& slot, std::int64_t now);

// Puts the piece that a storage worker read for `owner`'s span into the
// output, and gives back the request's task.
[[nodiscard]] piece_result take_stored_piece(connection& slot, request& owner);
