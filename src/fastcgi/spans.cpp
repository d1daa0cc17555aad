// The spans a connection sends, piece by piece: each piece laid out as
// records in the output and read into it with one preadv, or handed to a
// storage worker where the document's bytes are not in memory.
// Span offsets past 2 GiB on a 32-bit C library too.
#define _FILE_OFFSET_BITS 64

#include "spans.h"

#include "../platform/platform.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

// A span is read in pieces of PIECE_RECORDS records (output.h), one preadv
// each, only while little waits (may_take_piece); one piece a turn, so that
// the other connections' requests are answered between two pieces.

namespace {

// The next request of the connection whose span waits for a piece, from
// where the last piece was taken; null for none.
request* next_span(connection& slot)
{
    const std::size_t used = slot.state.request_limit;
    for (std::size_t i = 0; i < used; ++i) {
        request& candidate = slot.requests[(slot.state.span_turn + i) % used];
        if (candidate.state.id != 0 && candidate.state.phase == request_phase::sending
            && !candidate.state.waits_for_storage) {
            slot.state.span_turn = (slot.state.span_turn + i + 1) % used;
            return &candidate;
        }
    }
    return nullptr;
}

// The bytes the piece laid out in `parts` asks for.
std::size_t piece_length(const iovec* parts, std::size_t records)
{
    std::size_t length = 0;
    for (std::size_t record = 0; record < records; ++record) {
        length += parts[record].iov_len;
    }
    return length;
}

// Puts the `got` bytes read into a piece laid out in `parts` into the
// output as records; a failed read (-1 with errno set) is reported. At the
// span's end its document closes.
piece_result take_piece(connection& slot, request& owner, const iovec* parts, std::size_t records, ssize_t got)
{
    if (got < 0) {
        // Bytes of the reply have left: the web server must see it cut,
        // never complete, so the connection ends without its end record.
        std::fprintf(stderr, "folia.cgi: FastCGI span: read: Error %d (%s)\n", errno, std::strerror(errno));
        return piece_result::unread;
    }
    // The document may end before the span: a span that stops short at the
    // end is no error.
    request_state& span = owner.state;
    const auto length = static_cast<std::size_t>(got);
    span.span_left = got == 0 ? 0 : span.span_left - length;
    span.span_offset += got;
    add_piece(slot.output, span.id, parts, records, length);
    if (span.span_left > 0) {
        return piece_result::taken;
    }
    close(span.span_fd);
    span.span_fd = -1;
    return piece_result::ended;
}

// Reads one piece of `owner`'s span into the output, at once where the
// document's bytes are in memory; else a storage worker reads it
// (take_stored_piece).
piece_result read_span_piece(connection& slot, request& owner, std::int64_t now)
{
    made_progress(slot, now);
    request_state& span = owner.state;
    iovec parts[PIECE_RECORDS];
    const std::size_t records = lay_out_piece(slot.output, span.span_left, parts);
    if (records == 0) {
        return piece_result::no_room;
    }
    ssize_t got = 0;
    do {
        got = preadv2(span.span_fd, parts, static_cast<int>(records), static_cast<off_t>(span.span_offset), RWF_NOWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EOPNOTSUPP && is_in_memory(span.span_fd)) {
        do {
            got = preadv(span.span_fd, parts, static_cast<int>(records), static_cast<off_t>(span.span_offset));
        } while (got < 0 && errno == EINTR);
    }
    if (got >= 0) {
        return take_piece(slot, owner, parts, records, got);
    }
    storage_task* task = acquire_task(slot, owner);
    if (task == nullptr) {
        // No memory for a task: the piece is read here, waiting.
        do {
            got = preadv(span.span_fd, parts, static_cast<int>(records), static_cast<off_t>(span.span_offset));
        } while (got < 0 && errno == EINTR);
        return take_piece(slot, owner, parts, records, got);
    }
    task->plan.wanted.call = storage_call::piece;
    task->plan.wanted.offset = span.span_offset;
    task->plan.wanted.count = piece_length(parts, records);
    task->plan.wanted_fd = span.span_fd;
    span.task = task;
    set_storage_wait(slot, owner, true);
    submit_task(*task);
    return piece_result::stored;
}

} // namespace

bool take_span_hand_over(connection& slot, request& owner, int fd, long long offset, std::size_t length)
{
    request_state& span = owner.state;
    set_phase(slot, owner, request_phase::sending);
    span.span_fd = fd;
    span.span_offset = offset;
    span.span_left = length;
    std::size_t unsent = 0;
    if (!send_held_write(slot.output, slot.state.fd, span.id, &unsent)) {
        return false;
    }
    span.span_offset -= static_cast<long long>(unsent);
    span.span_left += unsent;
    return true;
}

piece_turn take_next_piece(connection& slot, std::int64_t now)
{
    if (!may_take_piece(slot.output)) {
        return {piece_result::none, nullptr};
    }
    request* owner = next_span(slot);
    if (owner == nullptr) {
        return {piece_result::none, nullptr};
    }
    return {read_span_piece(slot, *owner, now), owner};
}

piece_result take_stored_piece(connection& slot, request& owner)
{
    set_storage_wait(slot, owner, false);
    storage_task& task = *owner.state.task;
    const storage_answer answer = task.plan.wanted;
    iovec parts[PIECE_RECORDS];
    const std::size_t records = lay_out_piece(slot.output, owner.state.span_left, parts);
    // What the piece failed on: the room in the output, or the worker's read.
    const int error = records == 0 ? errno : answer.value < 0 ? answer.error : 0;
    ssize_t got = -1;
    if (records > 0 && answer.value >= 0) {
        got = static_cast<ssize_t>(answer.value);
        auto left = static_cast<std::size_t>(got);
        const char* from = answer.data;
        for (std::size_t record = 0; record < records && left > 0; ++record) {
            const std::size_t length = std::min(left, parts[record].iov_len);
            std::memcpy(parts[record].iov_base, from, length);
            from += length;
            left -= length;
        }
    }
    owner.state.task = nullptr;
    release_task(task);
    errno = error;
    if (records == 0) {
        return piece_result::no_room;
    }
    return take_piece(slot, owner, parts, records, got);
}
