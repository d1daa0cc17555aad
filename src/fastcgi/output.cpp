// A connection's output: records queued in its memory, written with sendmsg
// straight from the reply's buffers where the socket takes them, and the
// room of a span's next piece.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace {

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

std::size_t output_mapped_total = 0;

// The output holds nothing: its positions back at the front.
void clear_output(output_state& state)
{
    state.start = 0;
    state.end = 0;
    state.scan = 0;
    state.end_record_at = NO_END_RECORD;
}

// Moves what waits to the front of the output.
void compact_output(connection_output& out)
{
    output_state& state = out.state;
    const std::size_t shift = state.start;
    std::memmove(out.memory.data, out.memory.data + shift, waiting_output(out));
    state.start = 0;
    state.end -= shift;
    state.scan -= shift;
    if (state.end_record_at != NO_END_RECORD) {
        state.end_record_at -= shift;
    }
}

// Where the first FCGI_END_REQUEST record that waits begins, looking on from
// the last one found through the whole records behind it; NO_END_RECORD for
// none.
std::size_t first_end_record(connection_output& out)
{
    output_state& state = out.state;
    const auto* output = reinterpret_cast<const unsigned char*>(out.memory.data);
    record_view record;
    while (state.end_record_at == NO_END_RECORD && state.scan < state.end
           && read_record(output + state.scan, state.end - state.scan, &record) == record_status::whole) {
        if (record.type == FCGI_END_REQUEST) {
            state.end_record_at = state.scan;
        }
        state.scan += record.size;
    }
    return state.end_record_at;
}

// Room for `size` more bytes at the end of the output where there is none
// yet: what waits moves to the front when that makes room, and the region
// grows when not.
bool grow_output(connection_output& out, std::size_t size)
{
    output_state& state = out.state;
    const std::size_t waiting = waiting_output(out);
    if (waiting + size > OUTPUT_CAP) {
        errno = ENOBUFS;
        return false;
    }
    if (state.end + size > out.memory.size && state.start > 0) {
        compact_output(out);
    }
    const std::size_t before = out.memory.size;
    if (!reserve_region(out.memory, std::max(state.end + size, KEPT_REGION_SIZE))) {
        errno = ENOMEM;
        return false;
    }
    output_mapped_total += out.memory.size - before;
    return true;
}

// Room for `size` more bytes at the end of the output; the common case,
// room enough, costs no call.
inline bool make_room(connection_output& out, std::size_t size)
{
    return (out.state.end + size <= out.memory.size && waiting_output(out) + size <= OUTPUT_CAP)
           || grow_output(out, size);
}

void grew(connection_output& out, std::size_t size)
{
    out.state.end += size;
    outputs_waiting += size;
}

void sent(connection_output& out, std::size_t size)
{
    output_state& state = out.state;
    state.start += size;
    outputs_waiting -= size;
    if (state.start == state.end) {
        clear_output(state);
    } else if (state.end_record_at != NO_END_RECORD && state.start >= state.end_record_at + END_RECORD_SIZE) {
        state.end_record_at = NO_END_RECORD;
    }
}

// Queues the rest of a record that has begun to leave; the output is empty
// before it.
bool queue_tail(connection_output& out, const void* data, std::size_t size)
{
    if (!queue_bytes(out, data, size)) {
        return false;
    }
    out.state.scan = out.state.end;
    return true;
}

// How much of what waits the next write offers: all of it up to the first
// FCGI_END_REQUEST record, with the record where all that is small, and the
// record alone where it comes first.
std::size_t next_write(connection_output& out)
{
    const std::size_t end = first_end_record(out);
    const output_state& state = out.state;
    if (end == NO_END_RECORD) {
        return waiting_output(out);
    }
    const std::size_t through = end + END_RECORD_SIZE - state.start;
    return through <= state.joined_end_limit || end <= state.start ? through : end - state.start;
}

// Writes what waits as far as the socket takes it. False, with errno set,
// when the socket fails; `moved` tells whether any of it left.
bool write_output(connection_output& out, int fd, bool& moved)
{
    while (waiting_output(out) > 0) {
        const ssize_t done = send(fd, out.memory.data + out.state.start, next_write(out), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0) {
            sent(out, static_cast<std::size_t>(done));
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

bool queue_records(connection_output& out, unsigned id, unsigned char type, const char* data, std::size_t size)
{
    const std::size_t records = size == 0 ? 1 : (size + FCGI_MAX_CONTENT_LEN - 1) / FCGI_MAX_CONTENT_LEN;
    if (!make_room(out, size + records * FCGI_HEADER_LEN)) {
        return false;
    }
    char* output = out.memory.data;
    do {
        const std::size_t length = std::min(size, FCGI_MAX_CONTENT_LEN);
        const FCGI_Header header = make_header(type, id, length);
        std::memcpy(output + out.state.end, &header, sizeof header);
        std::memcpy(output + out.state.end + sizeof header, data, length);
        grew(out, sizeof header + length);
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
bool send_records(connection_output& out, int fd, unsigned id, const char* data, std::size_t size, const void* trailer,
                  std::size_t trailer_size, std::size_t* unsent)
{
    // An end record that waits leaves by the rule of next_write, before the
    // records join what waits behind it.
    if (first_end_record(out) != NO_END_RECORD) {
        bool moved = false;
        if (!write_output(out, fd, moved)) {
            return false;
        }
        if (waiting_output(out) > 0) {
            if (unsent != nullptr) {
                *unsent = size;
                return true;
            }
            return queue_records(out, id, FCGI_STDOUT, data, size)
                   && (trailer_size == 0 || queue_bytes(out, trailer, trailer_size));
        }
    }
    FCGI_Header headers[RECORDS_PER_SEND];
    iovec parts[2 + 2 * RECORDS_PER_SEND];
    for (;;) {
        std::size_t count = 0;
        const std::size_t queued = waiting_output(out);
        if (queued > 0) {
            parts[count++] = iovec{out.memory.data + out.state.start, queued};
        }
        const std::size_t first = count;
        std::size_t batch = 0;
        for (std::size_t records = 0; records < RECORDS_PER_SEND && batch < size; ++records) {
            const std::size_t length = std::min(RECORD_CONTENT_SIZE, size - batch);
            headers[records] = make_header(FCGI_STDOUT, id, length);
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
        ssize_t done = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
        sent(out, from_queue);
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
            return left > 0 ? queue_tail(out, rest, trailer_size - left) : queue_bytes(out, rest, trailer_size);
        }
        const bool in_header = (part - first) % 2 == 0;
        if (!in_header || left > 0) {
            if (!queue_tail(out, static_cast<char*>(parts[part].iov_base) + left, parts[part].iov_len - left)
                || (in_header && !queue_tail(out, parts[part + 1].iov_base, parts[part + 1].iov_len))) {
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
        return (rest == 0 || queue_records(out, id, FCGI_STDOUT, data + (size - rest), rest))
               && (trailer_size == 0 || queue_bytes(out, trailer, trailer_size));
    }
}

// Sends an FCGI_END_REQUEST record in a write of its own where nothing
// waits, and queues it, or the rest of it, where something does.
bool send_end_record(connection_output& out, int fd, const unsigned char* end)
{
    std::size_t done = 0;
    if (waiting_output(out) == 0) {
        ssize_t taken = 0;
        do {
            taken = send(fd, end, END_RECORD_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (taken < 0 && errno == EINTR);
        if (taken < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        done = taken > 0 ? static_cast<std::size_t>(taken) : 0;
    }
    if (done == END_RECORD_SIZE) {
        return true;
    }
    return done > 0 ? queue_tail(out, end + done, END_RECORD_SIZE - done) : queue_bytes(out, end, END_RECORD_SIZE);
}

// Takes the held write off the output: null when there is none.
const char* take_held(connection_output& out)
{
    const char* held = out.state.held;
    out.state.held = nullptr;
    return held;
}

// Sends the held write behind what waits.
bool release_held(connection_output& out, int fd, unsigned id)
{
    const char* held = take_held(out);
    return held == nullptr || send_records(out, fd, id, held, out.state.held_size, nullptr, 0, nullptr);
}

} // namespace

bool queue_bytes(connection_output& out, const void* data, std::size_t size)
{
    if (!make_room(out, size)) {
        return false;
    }
    std::memcpy(out.memory.data + out.state.end, data, size);
    grew(out, size);
    return true;
}

bool queue_stream(connection_output& out, int fd, unsigned id, unsigned char type, const char* data, std::size_t size)
{
    return release_held(out, fd, id) && queue_records(out, id, type, data, size);
}

bool send_stream_direct(connection_output& out, int fd, unsigned id, const char* data, std::size_t size, bool lasting)
{
    if (!release_held(out, fd, id)) {
        return false;
    }
    if (lasting) {
        out.state.held = data;
        out.state.held_size = size;
        return true;
    }
    // Behind a backlog the socket would take nothing now anyway.
    if (waiting_output(out) >= OUTPUT_MARK) {
        return queue_records(out, id, FCGI_STDOUT, data, size);
    }
    return send_records(out, fd, id, data, size, nullptr, 0, nullptr);
}

bool send_held_write(connection_output& out, int fd, unsigned id, std::size_t* unsent)
{
    *unsent = 0;
    const char* held = take_held(out);
    return held == nullptr || send_records(out, fd, id, held, out.state.held_size, nullptr, 0, unsent);
}

bool send_request_end(connection_output& out, int fd, unsigned id, const unsigned char* end, std::size_t length)
{
    const char* held = take_held(out);
    if (held == nullptr) {
        return queue_bytes(out, end, length);
    }
    const std::size_t size = out.state.held_size;
    const std::size_t records = (size + RECORD_CONTENT_SIZE - 1) / RECORD_CONTENT_SIZE;
    const std::size_t write = waiting_output(out) + size + records * FCGI_HEADER_LEN + length;
    if (write <= out.state.joined_end_limit) {
        return send_records(out, fd, id, held, size, end, length, nullptr);
    }
    return send_records(out, fd, id, held, size, end, length - END_RECORD_SIZE, nullptr)
           && send_end_record(out, fd, end + length - END_RECORD_SIZE);
}

flush_result flush_output(connection_output& out, int fd)
{
    bool moved = false;
    if (!write_output(out, fd, moved)) {
        return flush_result::failed;
    }
    return moved ? flush_result::moved : flush_result::stalled;
}

std::size_t lay_out_piece(connection_output& out, std::uint64_t left, iovec* parts)
{
    // What waits moves to the front first, so that the connection holds
    // about one piece of memory however long its span.
    if (out.state.start > 0) {
        compact_output(out);
    }
    if (!make_room(out, PIECE_SIZE)) {
        return 0;
    }
    std::size_t records = 0;
    std::uint64_t asked = 0;
    char* at = out.memory.data + out.state.end;
    for (; records < PIECE_RECORDS && asked < left; ++records) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(RECORD_CONTENT_SIZE, left - asked));
        parts[records] = iovec{at + FCGI_HEADER_LEN, length};
        at += FCGI_HEADER_LEN + length;
        asked += length;
    }
    return records;
}

void add_piece(connection_output& out, unsigned id, const iovec* parts, std::size_t records, std::size_t got)
{
    for (std::size_t record = 0; record < records && got > 0; ++record) {
        const std::size_t length = std::min(got, parts[record].iov_len);
        // Every record before a short one is full, so each header's place
        // is the end of the output as it grows.
        const FCGI_Header header = make_header(FCGI_STDOUT, id, length);
        std::memcpy(out.memory.data + out.state.end, &header, sizeof header);
        grew(out, FCGI_HEADER_LEN + length);
        got -= length;
    }
}

void set_joined_end_limit(connection_output& out, int fd, int family)
{
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (family == AF_UNIX && getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 && buffer > 0) {
        out.state.joined_end_limit =
            std::max(JOINED_END_LIMIT, std::min(UNIX_JOINED_END_LIMIT, static_cast<std::size_t>(buffer) / 4));
    }
}

void drop_output(connection_output& out)
{
    outputs_waiting -= waiting_output(out);
    out.state = {};
}

void trim_output(connection_output& out, std::size_t kept)
{
    const std::size_t before = out.memory.size;
    shrink_region(out.memory, kept);
    output_mapped_total -= before - out.memory.size;
}

void relieve_output(connection_output& out)
{
    if (output_mapped_total > RESIDENT_OUTPUT_LIMIT) {
        trim_output(out, KEPT_REGION_SIZE);
    }
}
