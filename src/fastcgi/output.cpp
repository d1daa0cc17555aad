// A connection's output: records queued in its output region, written with
// sendmsg straight from the reply's buffers where the socket takes them,
// and the spans read piece by piece into records as the socket drains.
// Span offsets past 2 GiB on a 32-bit C library too.
#define _FILE_OFFSET_BITS 64

#include "output.h"

#include "../platform/platform.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Output records of a span's pieces and of large writes carry up to this
// much content: 64 KiB on the wire, header included. Smaller records are of
// FCGI_MAX_CONTENT_LEN: a record holds what its length field can say.
constexpr std::size_t RECORD_CONTENT_SIZE = 65536 - FCGI_HEADER_LEN;
// A span is read in pieces of four such records, one preadv each, only
// while little waits (may_take_piece); one piece a turn, so that the other
// connections' requests are answered between two pieces.
constexpr std::size_t PIECE_RECORDS = 4;
constexpr std::size_t PIECE_SIZE = PIECE_RECORDS * (RECORD_CONTENT_SIZE + FCGI_HEADER_LEN);
// Records of one direct write: one sendmsg of up to 2 MiB, the kept span
// buffer's whole piece among them.
constexpr std::size_t RECORDS_PER_SEND = 32;
static_assert(RECORDS_PER_SEND * RECORD_CONTENT_SIZE >= (std::size_t{1} << 20),
              "a piece of the kept span buffer leaves in one sendmsg");
// The output memory of all slots together that stays mapped once a slot's
// output has left; past it a slot gives back what it holds beyond
// KEPT_REGION_SIZE.
constexpr std::size_t RESIDENT_OUTPUT_LIMIT = std::size_t{16} << 20;
// A unix socket takes a write of up to half its send buffer, and of up to
// about 36 KiB, as one buffer of the kernel, whole or not at all: the
// joined-end limit of a unix connection (set_joined_end_limit) stays below
// both.
constexpr std::size_t UNIX_JOINED_END_LIMIT = std::size_t{32} << 10;
constexpr std::size_t END_RECORD_SIZE = sizeof(FCGI_EndRequestRecord);

std::size_t waiting_total = 0;
std::size_t output_mapped_total = 0;

// The output holds nothing: its positions back at the front.
void clear_output(connection_state& state)
{
    state.output_start = 0;
    state.output_end = 0;
    state.output_scan = 0;
    state.end_record_at = NO_END_RECORD;
}

// Moves what waits to the front of the output.
void compact_output(connection& slot)
{
    connection_state& state = slot.state;
    const std::size_t shift = state.output_start;
    std::memmove(slot.memory.output.data, slot.memory.output.data + shift, waiting_output(slot));
    state.output_start = 0;
    state.output_end -= shift;
    state.output_scan -= shift;
    if (state.end_record_at != NO_END_RECORD) {
        state.end_record_at -= shift;
    }
}

// Where the first FCGI_END_REQUEST record that waits begins, looking on from
// the last one found through the whole records behind it; NO_END_RECORD for
// none.
std::size_t first_end_record(connection& slot)
{
    connection_state& state = slot.state;
    const auto* output = reinterpret_cast<const unsigned char*>(slot.memory.output.data);
    record_view record;
    while (state.end_record_at == NO_END_RECORD && state.output_scan < state.output_end
           && read_record(output + state.output_scan, state.output_end - state.output_scan, &record)
                  == record_status::whole) {
        if (record.type == FCGI_END_REQUEST) {
            state.end_record_at = state.output_scan;
        }
        state.output_scan += record.size;
    }
    return state.end_record_at;
}

// Room for `size` more bytes at the end of the output, moving what waits to
// the front when that makes room, and growing the region when not.
bool make_room(connection& slot, std::size_t size)
{
    connection_state& state = slot.state;
    region& output = slot.memory.output;
    const std::size_t waiting = waiting_output(slot);
    if (state.output_end + size <= output.size && waiting + size <= OUTPUT_CAP) {
        return true;
    }
    if (waiting + size > OUTPUT_CAP) {
        errno = ENOBUFS;
        return false;
    }
    if (state.output_end + size > output.size && state.output_start > 0) {
        compact_output(slot);
    }
    const std::size_t before = output.size;
    if (!reserve_region(output, std::max(state.output_end + size, KEPT_REGION_SIZE))) {
        errno = ENOMEM;
        return false;
    }
    output_mapped_total += output.size - before;
    return true;
}

void grew(connection& slot, std::size_t size)
{
    slot.state.output_end += size;
    waiting_total += size;
}

void sent(connection& slot, std::size_t size)
{
    connection_state& state = slot.state;
    state.output_start += size;
    waiting_total -= size;
    if (state.output_start == state.output_end) {
        clear_output(state);
    } else if (state.end_record_at != NO_END_RECORD && state.output_start >= state.end_record_at + END_RECORD_SIZE) {
        state.end_record_at = NO_END_RECORD;
    }
}

// Queues the rest of a record that has begun to leave; the output is empty
// before it.
bool queue_tail(connection& slot, const void* data, std::size_t size)
{
    if (!queue_bytes(slot, data, size)) {
        return false;
    }
    slot.state.output_scan = slot.state.output_end;
    return true;
}

// How much of what waits the next write offers: all of it up to the first
// FCGI_END_REQUEST record, with the record where all that is small, and the
// record alone where it comes first.
std::size_t next_write(connection& slot)
{
    const std::size_t end = first_end_record(slot);
    const connection_state& state = slot.state;
    if (end == NO_END_RECORD) {
        return waiting_output(slot);
    }
    const std::size_t through = end + END_RECORD_SIZE - state.output_start;
    return through <= state.joined_end_limit || end <= state.output_start ? through : end - state.output_start;
}

// Writes what waits as far as the socket takes it. False, with errno set,
// when the socket fails; `moved` tells whether any of it left.
bool write_output(connection& slot, bool& moved)
{
    connection_state& state = slot.state;
    while (waiting_output(slot) > 0) {
        const ssize_t done =
            send(state.fd, slot.memory.output.data + state.output_start, next_write(slot), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0) {
            sent(slot, static_cast<std::size_t>(done));
            moved = true;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

bool queue_records(connection& slot, request& owner, unsigned char type, const char* data, std::size_t size)
{
    const std::size_t records = size == 0 ? 1 : (size + FCGI_MAX_CONTENT_LEN - 1) / FCGI_MAX_CONTENT_LEN;
    if (!make_room(slot, size + records * FCGI_HEADER_LEN)) {
        return false;
    }
    if (type == FCGI_STDERR) {
        owner.state.used_stderr = true;
    }
    char* output = slot.memory.output.data;
    do {
        const std::size_t length = std::min(size, FCGI_MAX_CONTENT_LEN);
        const FCGI_Header header = make_header(type, owner.state.id, length);
        std::memcpy(output + slot.state.output_end, &header, sizeof header);
        std::memcpy(output + slot.state.output_end + sizeof header, data, length);
        grew(slot, sizeof header + length);
        data += length;
        size -= length;
    } while (size > 0);
    return true;
}

// Sends what waits, `size` bytes of `data` as FCGI_STDOUT records of request
// `id` and the `trailer` bytes after them (an FCGI_END_REQUEST record among
// them only at their end, where all of it is within the joined-end limit),
// in as few sendmsg calls as records allow; what the socket does not take
// waits in the output. With `unsent` (and no trailer), the records that
// have not begun to leave are not queued: the length of their content goes
// to `*unsent`.
bool send_records(connection& slot, request& owner, const char* data, std::size_t size, const void* trailer,
                  std::size_t trailer_size, std::size_t* unsent)
{
    // An end record that waits leaves by the rule of next_write, before the
    // records join what waits behind it.
    if (first_end_record(slot) != NO_END_RECORD) {
        bool moved = false;
        if (!write_output(slot, moved)) {
            return false;
        }
        if (waiting_output(slot) > 0) {
            if (unsent != nullptr) {
                *unsent = size;
                return true;
            }
            return queue_records(slot, owner, FCGI_STDOUT, data, size)
                   && (trailer_size == 0 || queue_bytes(slot, trailer, trailer_size));
        }
    }
    FCGI_Header headers[RECORDS_PER_SEND];
    iovec parts[2 + 2 * RECORDS_PER_SEND];
    for (;;) {
        std::size_t count = 0;
        const std::size_t queued = waiting_output(slot);
        if (queued > 0) {
            parts[count++] = iovec{slot.memory.output.data + slot.state.output_start, queued};
        }
        const std::size_t first = count;
        std::size_t batch = 0;
        for (std::size_t records = 0; records < RECORDS_PER_SEND && batch < size; ++records) {
            const std::size_t length = std::min(RECORD_CONTENT_SIZE, size - batch);
            headers[records] = make_header(FCGI_STDOUT, owner.state.id, length);
            parts[count++] = iovec{&headers[records], FCGI_HEADER_LEN};
            parts[count++] = iovec{const_cast<char*>(data + batch), length};
            batch += length;
        }
        const bool last = batch == size;
        if (last && trailer_size > 0) {
            parts[count++] = iovec{const_cast<void*>(trailer), trailer_size};
        }
        if (count == 0) {
            return true;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t done = sendmsg(slot.state.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            done = 0;
        }
        std::size_t left = static_cast<std::size_t>(done);
        const std::size_t from_queue = std::min(left, queued);
        sent(slot, from_queue);
        left -= from_queue;
        std::size_t part = first;
        while (part < count && left >= parts[part].iov_len) {
            left -= parts[part].iov_len;
            ++part;
        }
        if (part == count) {
            if (last) {
                return true;
            }
            data += batch;
            size -= batch;
            continue;
        }
        // The socket stopped inside a record, or before one, or in the
        // trailer. A record that has begun to leave waits with its rest; the
        // records after it have not begun.
        const std::size_t records = (count - first - (last && trailer_size > 0 ? 1 : 0)) / 2;
        std::size_t record = (part - first) / 2;
        if (record >= records) {
            const char* rest = static_cast<const char*>(trailer) + left;
            return left > 0 ? queue_tail(slot, rest, trailer_size - left) : queue_bytes(slot, rest, trailer_size);
        }
        const bool in_header = (part - first) % 2 == 0;
        if (!in_header || left > 0) {
            if (!queue_tail(slot, static_cast<char*>(parts[part].iov_base) + left, parts[part].iov_len - left)
                || (in_header && !queue_tail(slot, parts[part + 1].iov_base, parts[part + 1].iov_len))) {
                return false;
            }
            ++record;
        }
        // Every record before the last of a batch is full.
        const std::size_t rest = size - std::min(size, record * RECORD_CONTENT_SIZE);
        if (unsent != nullptr) {
            *unsent = rest;
            return true;
        }
        return (rest == 0 || queue_records(slot, owner, FCGI_STDOUT, data + (size - rest), rest))
               && (trailer_size == 0 || queue_bytes(slot, trailer, trailer_size));
    }
}

// Sends an FCGI_END_REQUEST record in a write of its own where nothing
// waits, and queues it, or the rest of it, where something does.
bool send_end_record(connection& slot, const unsigned char* end)
{
    std::size_t done = 0;
    if (waiting_output(slot) == 0) {
        ssize_t taken = 0;
        do {
            taken = send(slot.state.fd, end, END_RECORD_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (taken < 0 && errno == EINTR);
        if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        done = taken > 0 ? static_cast<std::size_t>(taken) : 0;
    }
    if (done == END_RECORD_SIZE) {
        return true;
    }
    return done > 0 ? queue_tail(slot, end + done, END_RECORD_SIZE - done) : queue_bytes(slot, end, END_RECORD_SIZE);
}

// Takes the held write off the connection: null when there is none.
const char* take_held(connection& slot)
{
    const char* held = slot.state.held;
    slot.state.held = nullptr;
    return held;
}

// Sends the held write behind what waits.
bool release_held(connection& slot, request& owner)
{
    const char* held = take_held(slot);
    return held == nullptr || send_records(slot, owner, held, slot.state.held_size, nullptr, 0, nullptr);
}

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

// Makes room for the next piece of `owner`'s span at the end of the output
// and lays it out: the place of each record's content, straight behind the
// place of its header, in `parts`. The count of records, 0 when the output
// cannot grow.
std::size_t lay_out_piece(connection& slot, const request& owner, iovec* parts)
{
    // What waits moves to the front first, so that the connection holds
    // about one piece of memory however long its span.
    connection_state& state = slot.state;
    if (state.output_start > 0) {
        compact_output(slot);
    }
    if (!make_room(slot, PIECE_SIZE)) {
        return 0;
    }
    std::size_t records = 0;
    std::uint64_t asked = 0;
    char* at = slot.memory.output.data + state.output_end;
    for (; records < PIECE_RECORDS && asked < owner.state.span_left; ++records) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(RECORD_CONTENT_SIZE, owner.state.span_left - asked));
        parts[records] = iovec{at + FCGI_HEADER_LEN, length};
        at += FCGI_HEADER_LEN + length;
        asked += length;
    }
    return records;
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

// Puts the `got` bytes read into a piece laid out in `parts` into the output
// as records, or, for a failed read (-1 with errno set), closes the
// connection; at the span's end the request ends.
connection_result take_piece(connection& slot, request& owner, const iovec* parts, std::size_t records, ssize_t got,
                             std::int64_t now)
{
    if (got < 0) {
        // Bytes of the reply have left: the web server must see it cut,
        // never complete, so the connection ends without its end record.
        std::fprintf(stderr, "folia.cgi: FastCGI span: read: Error %d (%s)\n", errno, std::strerror(errno));
        close_connection(slot);
        return connection_result::closed;
    }
    // The document may end before the span: a span that stops short at the
    // end is no error.
    request_state& span = owner.state;
    connection_state& state = slot.state;
    auto left = static_cast<std::size_t>(got);
    span.span_left = got == 0 ? 0 : span.span_left - left;
    span.span_offset += got;
    for (std::size_t record = 0; record < records && left > 0; ++record) {
        const std::size_t length = std::min(left, parts[record].iov_len);
        // Every record before a short one is full, so each header's place
        // is the end of the output as it grows.
        const FCGI_Header header = make_header(FCGI_STDOUT, span.id, length);
        std::memcpy(slot.memory.output.data + state.output_end, &header, sizeof header);
        grew(slot, FCGI_HEADER_LEN + length);
        left -= length;
    }
    if (span.span_left == 0) {
        close(span.span_fd);
        span.span_fd = -1;
        if (!send_request_end(slot, owner, span.status)) {
            return fail_connection(slot, errno);
        }
    }
    return send_output(slot, now);
}

// Reads one piece of `owner`'s span into the output, at once where the
// document's bytes are in memory; else a storage worker reads it
// (take_stored_piece). Closed, and reported, when a read fails.
connection_result read_span_piece(connection& slot, request& owner, std::int64_t now)
{
    made_progress(slot, now);
    request_state& span = owner.state;
    iovec parts[PIECE_RECORDS];
    const std::size_t records = lay_out_piece(slot, owner, parts);
    if (records == 0) {
        return fail_connection(slot, errno);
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
        return take_piece(slot, owner, parts, records, got, now);
    }
    storage_task* task = acquire_task(slot, owner);
    if (task == nullptr) {
        // No memory for a task: the piece is read here, waiting.
        do {
            got = preadv(span.span_fd, parts, static_cast<int>(records), static_cast<off_t>(span.span_offset));
        } while (got < 0 && errno == EINTR);
        return take_piece(slot, owner, parts, records, got, now);
    }
    task->plan.wanted.call = storage_call::piece;
    task->plan.wanted.offset = span.span_offset;
    task->plan.wanted.count = piece_length(parts, records);
    task->plan.wanted_fd = span.span_fd;
    span.task = task;
    set_storage_wait(slot, owner, true);
    submit_task(*task);
    return connection_result::open;
}

} // namespace

connection_result take_stored_piece(connection& slot, request& owner, std::int64_t now)
{
    storage_task& task = *owner.state.task;
    const storage_answer answer = task.plan.wanted;
    iovec parts[PIECE_RECORDS];
    const std::size_t records = lay_out_piece(slot, owner, parts);
    ssize_t got = -1;
    if (records == 0) {
        errno = ENOMEM;
    } else if (answer.value < 0) {
        errno = answer.error;
    } else {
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
    if (records == 0) {
        return fail_connection(slot, errno);
    }
    return take_piece(slot, owner, parts, records, got, now);
}

std::size_t process_waiting_output()
{
    return waiting_total;
}

bool queue_bytes(connection& slot, const void* data, std::size_t size)
{
    if (!make_room(slot, size)) {
        return false;
    }
    std::memcpy(slot.memory.output.data + slot.state.output_end, data, size);
    grew(slot, size);
    return true;
}

bool queue_stream(connection& slot, request& owner, unsigned char type, const char* data, std::size_t size)
{
    return release_held(slot, owner) && queue_records(slot, owner, type, data, size);
}

bool send_stream_direct(connection& slot, request& owner, const char* data, std::size_t size, bool lasting)
{
    if (!release_held(slot, owner)) {
        return false;
    }
    if (lasting) {
        slot.state.held = data;
        slot.state.held_size = size;
        return true;
    }
    // Behind a backlog the socket would take nothing now anyway.
    if (waiting_output(slot) >= OUTPUT_MARK) {
        return queue_records(slot, owner, FCGI_STDOUT, data, size);
    }
    return send_records(slot, owner, data, size, nullptr, 0, nullptr);
}

bool take_span_hand_over(connection& slot, request& owner, int fd, long long offset, std::size_t length)
{
    request_state& span = owner.state;
    set_phase(slot, owner, request_phase::sending);
    span.span_fd = fd;
    span.span_offset = offset;
    span.span_left = length;
    const char* held = take_held(slot);
    if (held == nullptr) {
        return true;
    }
    std::size_t unsent = 0;
    if (!send_records(slot, owner, held, slot.state.held_size, nullptr, 0, &unsent)) {
        return false;
    }
    span.span_offset -= static_cast<long long>(unsent);
    span.span_left += unsent;
    return true;
}

bool send_request_end(connection& slot, request& owner, int status)
{
    unsigned char end[REQUEST_END_SIZE];
    const std::size_t length = make_request_end(end, owner.state.id, status, owner.state.used_stderr);
    // A held write leaves with all the end records where the write is within
    // the joined-end limit, else with all but FCGI_END_REQUEST, which
    // follows alone.
    const char* held = take_held(slot);
    bool done = false;
    if (held == nullptr) {
        done = queue_bytes(slot, end, length);
    } else {
        const std::size_t size = slot.state.held_size;
        const std::size_t records = (size + RECORD_CONTENT_SIZE - 1) / RECORD_CONTENT_SIZE;
        const std::size_t write = waiting_output(slot) + size + records * FCGI_HEADER_LEN + length;
        done = write <= slot.state.joined_end_limit
                   ? send_records(slot, owner, held, size, end, length, nullptr)
                   : send_records(slot, owner, held, size, end, length - END_RECORD_SIZE, nullptr)
                         && send_end_record(slot, end + length - END_RECORD_SIZE);
    }
    retire_request(slot, owner);
    return done;
}

connection_result send_output(connection& slot, std::int64_t now)
{
    connection_state& state = slot.state;
    bool moved = false;
    if (!write_output(slot, moved)) {
        return fail_connection(slot, errno);
    }
    if (moved) {
        made_progress(slot, now);
    }
    if (waiting_output(slot) > 0) {
        return connection_result::open;
    }
    if (state.requests == 0 && output_mapped_total > RESIDENT_OUTPUT_LIMIT) {
        trim_output(slot, KEPT_REGION_SIZE);
    }
    if (state.life == connection_life::closing && state.requests == 0) {
        return close_or_linger(slot, now);
    }
    return connection_result::open;
}

bool may_take_piece(const connection& slot)
{
    return waiting_output(slot) < OUTPUT_MARK && waiting_total < SPAN_OUTPUT_LIMIT;
}

bool takes_piece(const connection& slot)
{
    return slot.state.spans > slot.state.spans_on_storage && may_take_piece(slot);
}

connection_result send_span_pieces(connection& slot, std::int64_t now)
{
    if (!may_take_piece(slot)) {
        return connection_result::open;
    }
    request* owner = next_span(slot);
    return owner == nullptr ? connection_result::open : read_span_piece(slot, *owner, now);
}

void set_joined_end_limit(connection& slot, int family)
{
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (family == AF_UNIX && getsockopt(slot.state.fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer > 0) {
        slot.state.joined_end_limit =
            std::max(JOINED_END_LIMIT, std::min(UNIX_JOINED_END_LIMIT, static_cast<std::size_t>(buffer) / 4));
    }
}

void drop_output(connection& slot)
{
    waiting_total -= waiting_output(slot);
    clear_output(slot.state);
    slot.state.held = nullptr;
}

void trim_output(connection& slot, std::size_t kept)
{
    const std::size_t before = slot.memory.output.size;
    shrink_region(slot.memory.output, kept);
    output_mapped_total -= before - slot.memory.output.size;
}
