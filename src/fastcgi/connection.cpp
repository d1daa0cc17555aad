// The record layer of a responder's connections: a web server's records in,
// ready requests out, and the records that wait for the socket.
// Span offsets past 2 GiB on a 32-bit C library too.
#define _FILE_OFFSET_BITS 64

#include "connection.h"

#include "../request/request.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// A slot's memory, one mapping in four parts, each a multiple of 64 KiB so
// that the memory past KEPT_SLOT_MEMORY of a part can go back page by page.
// The input holds at least one record of the largest size; the parameters'
// part has room for the terminator past a block of PARAMS_CAP.
constexpr std::size_t INPUT_SIZE = std::size_t{128} << 10;
constexpr std::size_t VARIABLES_SIZE = std::size_t{64} << 10;
constexpr std::size_t PARAMS_SIZE = PARAMS_CAP + (std::size_t{64} << 10);
constexpr std::size_t SLOT_MEMORY = INPUT_SIZE + VARIABLES_SIZE + PARAMS_SIZE + OUTPUT_CAP;
static_assert(INPUT_SIZE >= FCGI_MAX_RECORD_LEN, "the input holds the largest record");
static_assert((MAX_VARIABLES + 1) * sizeof(char*) <= VARIABLES_SIZE, "the variables fit their part");

// Output records of a span's pieces and of large writes carry up to this
// much content: 64 KiB on the wire, header included.
constexpr std::size_t RECORD_CONTENT_SIZE = 65536 - FCGI_HEADER_LEN;
// A span is read in pieces of four such records, one preadv each, only
// while little waits (may_take_piece); one piece a turn, so that the other
// connections' requests are answered between two pieces.
constexpr std::size_t PIECE_RECORDS = 4;
constexpr std::size_t PIECE_SIZE = PIECE_RECORDS * (RECORD_CONTENT_SIZE + FCGI_HEADER_LEN);
constexpr int PIECES_PER_TURN = 1;
// Records of one direct write: one sendmsg of up to 2 MiB.
constexpr std::size_t RECORDS_PER_SEND = 32;
// The output memory of all slots together that stays mapped once a slot's
// output has left; past it a slot gives back what it holds beyond
// KEPT_SLOT_MEMORY.
constexpr std::size_t RESIDENT_OUTPUT_LIMIT = std::size_t{16} << 20;

std::size_t waiting_total = 0;
std::size_t output_touched_total = 0;
std::uint64_t serial = 0;

// Gives back the pages of `part` between KEPT_SLOT_MEMORY and `touched`.
void release_part(char* part, std::size_t& touched)
{
    if (touched > KEPT_SLOT_MEMORY) {
        madvise(part + KEPT_SLOT_MEMORY, touched - KEPT_SLOT_MEMORY, MADV_DONTNEED);
        touched = KEPT_SLOT_MEMORY;
    }
}

void release_output(connection& slot)
{
    const std::size_t before = slot.output_touched;
    release_part(slot.output, slot.output_touched);
    output_touched_total -= before - slot.output_touched;
}

// Room for `size` more bytes at the end of the output, moving what waits to
// the front when that makes room.
bool make_room(connection& slot, std::size_t size)
{
    if (slot.output_end + size <= OUTPUT_CAP) {
        return true;
    }
    const std::size_t waiting = waiting_output(slot);
    if (waiting + size > OUTPUT_CAP) {
        errno = ENOBUFS;
        return false;
    }
    std::memmove(slot.output, slot.output + slot.output_start, waiting);
    slot.output_start = 0;
    slot.output_end = waiting;
    return true;
}

void grew(connection& slot, std::size_t size)
{
    slot.output_end += size;
    waiting_total += size;
    if (slot.output_end > slot.output_touched) {
        output_touched_total += slot.output_end - slot.output_touched;
        slot.output_touched = slot.output_end;
    }
}

void sent(connection& slot, std::size_t size)
{
    slot.output_start += size;
    waiting_total -= size;
    if (slot.output_start == slot.output_end) {
        slot.output_start = 0;
        slot.output_end = 0;
    }
}

bool queue_bytes(connection& slot, const void* data, std::size_t size)
{
    if (!make_room(slot, size)) {
        return false;
    }
    std::memcpy(slot.output + slot.output_end, data, size);
    grew(slot, size);
    return true;
}

bool queue_end_request(connection& slot, unsigned request_id, int status, unsigned char protocol_status)
{
    const FCGI_EndRequestRecord end = make_end_request(request_id, status, protocol_status);
    return queue_bytes(slot, &end, sizeof end);
}

// A connection is idle between requests: kept, it waits for the web
// server's next request without a deadline; otherwise it closes.
void end_of_request(connection& slot)
{
    slot.phase = request_phase::none;
    slot.used_stderr = false;
    slot.idle_since = ++serial;
    if (!slot.keep) {
        slot.closing = true;
    }
    release_part(slot.params, slot.params_touched);
}

// A name-value length: one byte below 128, else four with the top bit set,
// read as a 31-bit number. False when `*at` has too few bytes before `end`.
template <typename byte> bool read_length(byte*& at, const unsigned char* end, std::size_t* length)
{
    if (at >= end) {
        return false;
    }
    if ((*at & 0x80) == 0) {
        *length = *at++;
        return true;
    }
    if (end - at < 4) {
        return false;
    }
    *length = (std::size_t{at[0] & 0x7fu} << 24) | (std::size_t{at[1]} << 16) | (std::size_t{at[2]} << 8) | at[3];
    at += 4;
    return true;
}

// The next pair of `[*at, end)`: its name and value. False when the lengths
// reach past the end.
bool read_pair(const unsigned char*& at, const unsigned char* end, const unsigned char** name, std::size_t* name_length,
               std::size_t* value_length)
{
    if (!read_length(at, end, name_length) || !read_length(at, end, value_length)) {
        return false;
    }
    // Each length is below 2^31, so their sum cannot wrap.
    if (static_cast<std::size_t>(end - at) < *name_length + *value_length) {
        return false;
    }
    *name = at;
    at += *name_length + *value_length;
    return true;
}

// Moves the `length` bytes after `to` one byte to the front. A name of up
// to 16 bytes, as nearly every CGI variable's is, moves as two words read
// before either is written, which need not overlap the bytes around it.
inline void move_to_front(char* to, std::size_t length)
{
    if (length >= 8 && length <= 16) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, to + 1, 8);
        std::memcpy(&tail, to + 1 + length - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + length - 8, &tail, 8);
    } else {
        std::memmove(to, to + 1, length);
    }
}

// The lengths of REQUEST_VARIABLES, counted by the compiler.
constexpr std::size_t REQUEST_VARIABLE_COUNT = sizeof REQUEST_VARIABLES / sizeof REQUEST_VARIABLES[0];
struct name_lengths {
    std::size_t of[REQUEST_VARIABLE_COUNT];
};
constexpr name_lengths measure_request_variables()
{
    name_lengths lengths{};
    for (std::size_t i = 0; i < REQUEST_VARIABLE_COUNT; ++i) {
        while (REQUEST_VARIABLES[i][lengths.of[i]] != '\0') {
            ++lengths.of[i];
        }
    }
    return lengths;
}
constexpr name_lengths REQUEST_VARIABLE_LENGTHS = measure_request_variables();

// The lengths of those names as bits, below 32.
constexpr std::uint32_t length_mask()
{
    std::uint32_t mask = 0;
    for (const std::size_t length : REQUEST_VARIABLE_LENGTHS.of) {
        mask |= std::uint32_t{1} << length;
    }
    return mask;
}
constexpr std::uint32_t REQUEST_VARIABLE_LENGTH_MASK = length_mask();

// Whether the pair's name is one of the variables the request handling
// reads. Its length alone turns most names away without a comparison.
bool is_request_variable(const unsigned char* name, std::size_t length)
{
    if (length >= 32 || ((REQUEST_VARIABLE_LENGTH_MASK >> length) & 1) == 0) {
        return false;
    }
    for (std::size_t i = 0; i < REQUEST_VARIABLE_COUNT; ++i) {
        if (REQUEST_VARIABLE_LENGTHS.of[i] == length && REQUEST_VARIABLES[i][0] == static_cast<char>(name[0])
            && std::memcmp(REQUEST_VARIABLES[i], name, length) == 0) {
            return true;
        }
    }
    return false;
}

// Checks that the complete parameter block is a sequence of whole pairs, no
// more than MAX_VARIABLES, and turns those of the variables the request
// handling reads into NAME=value strings in place, in their order, with
// pointers to them ending in a null pointer. Each such name moves one byte
// to the front, over the last byte of its pair's lengths, so that '=' takes
// the byte it leaves; the value stays where it is, and its terminator takes
// the first byte of the next pair's lengths once they are read (the last
// one, the byte past the block). The other pairs stay as they are: nothing
// reads them.
bool make_variables(connection& slot)
{
    auto* at = reinterpret_cast<unsigned char*>(slot.params);
    const unsigned char* const end = at + slot.params_length;
    char** variable = slot.variables;
    std::size_t count = 0;
    char unused = '\0';
    char* terminator = &unused;
    while (at < end) {
        std::size_t name_length = 0;
        std::size_t value_length = 0;
        // Most pairs a web server sends have two one-byte lengths.
        if (end - at >= 2 && ((at[0] | at[1]) & 0x80) == 0) {
            name_length = at[0];
            value_length = at[1];
            at += 2;
        } else if (!read_length(at, end, &name_length) || !read_length(at, end, &value_length)) {
            return false;
        }
        // Each length is below 2^31, so their sum cannot wrap.
        if (static_cast<std::size_t>(end - at) < name_length + value_length || ++count > MAX_VARIABLES) {
            return false;
        }
        *terminator = '\0';
        if (name_length > 0 && is_request_variable(at, name_length)) {
            char* name = reinterpret_cast<char*>(at) - 1;
            move_to_front(name, name_length);
            name[name_length] = '=';
            *variable++ = name;
            terminator = reinterpret_cast<char*>(at) + name_length + value_length;
        }
        at += name_length + value_length;
    }
    *terminator = '\0';
    *variable = nullptr;
    return true;
}

// The answer to FCGI_GET_VALUES: each name the process knows, once, with
// its value; the others left out. False when the pairs are broken.
bool answer_values(connection& slot, const unsigned char* content, std::size_t length)
{
    static const char connections[] = "128";
    static_assert(MAX_CONNECTIONS == 128, "the values name the connection count");
    // A process holds MAX_CONNECTIONS connections with one request each and
    // answers those requests one at a time; it never multiplexes.
    static const char* const names[] = {FCGI_MAX_CONNS, FCGI_MAX_REQS, FCGI_MPXS_CONNS};
    static const char* const values[] = {connections, connections, "0"};
    constexpr std::size_t known = sizeof names / sizeof names[0];
    bool answered[known] = {};
    // Each pair short: two lengths, a name of 15 bytes at most, 3 digits.
    unsigned char answer[FCGI_HEADER_LEN + known * 24];
    std::size_t answer_length = FCGI_HEADER_LEN;
    const unsigned char* end = content + length;
    while (content < end) {
        const unsigned char* name = nullptr;
        std::size_t name_length = 0;
        std::size_t value_length = 0;
        if (!read_pair(content, end, &name, &name_length, &value_length)) {
            return false;
        }
        for (std::size_t i = 0; i < known; ++i) {
            if (!answered[i] && name_length == std::strlen(names[i]) && std::memcmp(name, names[i], name_length) == 0) {
                answered[i] = true;
                const std::size_t value = std::strlen(values[i]);
                answer[answer_length++] = static_cast<unsigned char>(name_length);
                answer[answer_length++] = static_cast<unsigned char>(value);
                std::memcpy(answer + answer_length, names[i], name_length);
                std::memcpy(answer + answer_length + name_length, values[i], value);
                answer_length += name_length + value;
            }
        }
    }
    const FCGI_Header header =
        make_header(FCGI_GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, answer_length - FCGI_HEADER_LEN);
    std::memcpy(answer, &header, sizeof header);
    return queue_bytes(slot, answer, answer_length);
}

bool handle_management(connection& slot, unsigned char type, const unsigned char* content, std::size_t length)
{
    if (type == FCGI_GET_VALUES) {
        return answer_values(slot, content, length);
    }
    FCGI_UnknownTypeRecord unknown{};
    unknown.header = make_header(FCGI_UNKNOWN_TYPE, FCGI_NULL_REQUEST_ID, sizeof unknown.body);
    unknown.body.type = type;
    return queue_bytes(slot, &unknown, sizeof unknown);
}

bool handle_begin(connection& slot, unsigned request_id, const unsigned char* content, std::size_t length,
                  std::int64_t now)
{
    if (length < sizeof(FCGI_BeginRequestBody)) {
        return false;
    }
    if (slot.phase != request_phase::none) {
        // One request at a time: another id is refused, the same id again
        // is a broken stream.
        return request_id != slot.request_id && queue_end_request(slot, request_id, 0, FCGI_CANT_MPX_CONN);
    }
    const unsigned role = (unsigned{content[0]} << 8) | content[1];
    // An aborted or refused request leaves the clock running.
    if (slot.owing_since == 0) {
        slot.owing_since = now;
    }
    slot.request_id = request_id;
    slot.keep = (content[2] & FCGI_KEEP_CONN) != 0;
    slot.stdin_ended = false;
    if (role != FCGI_RESPONDER) {
        end_of_request(slot);
        return queue_end_request(slot, request_id, 0, FCGI_UNKNOWN_ROLE);
    }
    slot.phase = request_phase::params;
    slot.params_length = 0;
    return true;
}

bool handle_params(connection& slot, const unsigned char* content, std::size_t length)
{
    if (length == 0) {
        if (!make_variables(slot)) {
            return false;
        }
        slot.phase = request_phase::ready;
        slot.ready_since = ++serial;
        slot.owing_since = 0;
        return true;
    }
    if (length > PARAMS_CAP - slot.params_length) {
        return false;
    }
    std::memcpy(slot.params + slot.params_length, content, length);
    slot.params_length += length;
    slot.params_touched = std::max(slot.params_touched, slot.params_length);
    return true;
}

// One whole record; false when it breaks the stream.
bool handle_record(connection& slot, unsigned char type, unsigned request_id, const unsigned char* content,
                   std::size_t length, std::int64_t now)
{
    if (request_id == FCGI_NULL_REQUEST_ID) {
        return handle_management(slot, type, content, length);
    }
    if (type == FCGI_BEGIN_REQUEST) {
        return handle_begin(slot, request_id, content, length, now);
    }
    // Records for another id than the current request's are ignored.
    if (request_id != slot.request_id) {
        return true;
    }
    switch (type) {
    case FCGI_PARAMS:
        return slot.phase != request_phase::params || handle_params(slot, content, length);
    case FCGI_STDIN:
        // The request body is read and discarded: no reply uses it.
        if (length == 0) {
            slot.stdin_ended = true;
        }
        return true;
    case FCGI_ABORT_REQUEST:
        // Before its answer the request ends at once, with no output;
        // after it, its own end is the answer.
        if (slot.phase == request_phase::params || slot.phase == request_phase::ready) {
            end_of_request(slot);
            return queue_end_request(slot, request_id, 0, FCGI_REQUEST_COMPLETE);
        }
        return true;
    default:
        return true;
    }
}

// Closes a connection whose output has all left: at once when the peer
// has ended its side, else after lingering.
connection_result end_connection(connection& slot, std::int64_t now)
{
    if (slot.peer_ended) {
        close_connection(slot);
        return connection_result::closed;
    }
    // Bytes the peer sent that were not read (a record sent while the reply
    // was written, or one on its way now) would turn the close into a reset
    // that can destroy the reply before the web server has read it: the
    // write side is shut down and the input discarded until the peer closes
    // or the deadline.
    if (!slot.lingering) {
        shutdown(slot.fd, SHUT_WR);
        slot.lingering = true;
        slot.linger_since = now;
        slot.input_start = 0;
        slot.input_end = 0;
    }
    return connection_result::open;
}

// A stream that breaks the protocol, or ends inside a request or a record,
// takes no more requests: the unfinished one is dropped, and what the
// requests it completed wait to send still leaves before the connection
// closes (at once when nothing waits).
connection_result end_input(connection& slot)
{
    slot.input_start = 0;
    slot.input_end = 0;
    slot.keep = false;
    if (slot.phase == request_phase::params) {
        slot.phase = request_phase::none;
        slot.owing_since = 0;
    }
    if (slot.phase == request_phase::none && waiting_output(slot) == 0) {
        close_connection(slot);
        return connection_result::closed;
    }
    slot.closing = true;
    return connection_result::open;
}

connection_result discard_input(connection& slot)
{
    for (;;) {
        const ssize_t got = recv(slot.fd, slot.input, INPUT_SIZE, MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return connection_result::open;
        }
        close_connection(slot);
        return connection_result::closed;
    }
}

} // namespace

void end_lingering(connection& slot)
{
    // What came meanwhile is taken first, so that the close finds nothing
    // unread to answer with a reset.
    if (slot.lingering && discard_input(slot) == connection_result::closed) {
        return;
    }
    close_connection(slot);
}

std::size_t process_waiting_output()
{
    return waiting_total;
}

std::int64_t next_deadline(const connection& slot)
{
    if (slot.lingering) {
        return slot.linger_since + LINGER_DEADLINE;
    }
    std::int64_t deadline = NO_DEADLINE;
    if (slot.owing_since != 0) {
        deadline = slot.owing_since + REQUEST_DEADLINE;
    }
    if (slot.output_since != 0) {
        deadline = std::min(deadline, slot.output_since + WRITE_DEADLINE);
    }
    return deadline;
}

bool may_take_piece(const connection& slot)
{
    return waiting_output(slot) < OUTPUT_MARK && waiting_total < SPAN_OUTPUT_LIMIT;
}

void report_connection_error(int error)
{
    std::fprintf(stderr, "folia.cgi: FastCGI connection: Error %d (%s)\n", error, std::strerror(error));
}

bool prepare_slot(connection& slot)
{
    if (slot.memory == nullptr) {
        void* memory =
            mmap(nullptr, SLOT_MEMORY, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED) {
            return false;
        }
        slot.memory = static_cast<char*>(memory);
        slot.input = slot.memory;
        slot.variables = reinterpret_cast<char**>(slot.memory + INPUT_SIZE);
        slot.params = slot.memory + INPUT_SIZE + VARIABLES_SIZE;
        slot.output = slot.params + PARAMS_SIZE;
    }
    return true;
}

void open_connection(connection& slot, int fd, std::int64_t now)
{
    slot.fd = fd;
    slot.phase = request_phase::none;
    slot.keep = false;
    slot.stdin_ended = false;
    slot.closing = false;
    slot.lingering = false;
    slot.peer_ended = false;
    slot.used_stderr = false;
    slot.unread = true;
    slot.request_id = 0;
    slot.idle_since = ++serial;
    slot.ready_since = 0;
    // A new connection is no kept one: it must bring a request in time.
    slot.owing_since = now;
    slot.output_since = 0;
    slot.linger_since = 0;
    slot.input_start = 0;
    slot.input_end = 0;
    slot.params_length = 0;
    slot.output_start = 0;
    slot.output_end = 0;
    slot.held = nullptr;
    slot.span_fd = -1;
    slot.span_left = 0;
    slot.status = 0;
}

void close_connection(connection& slot)
{
    if (slot.span_fd >= 0) {
        close(slot.span_fd);
        slot.span_fd = -1;
    }
    waiting_total -= waiting_output(slot);
    slot.held = nullptr;
    slot.output_start = 0;
    slot.output_end = 0;
    slot.phase = request_phase::none;
    // The memory goes back before the peer can see the close.
    release_part(slot.params, slot.params_touched);
    release_output(slot);
    close(slot.fd);
    slot.fd = -1;
}

connection_result parse_records(connection& slot, std::int64_t now)
{
    while (waiting_output(slot) < OUTPUT_MARK) {
        const std::size_t available = slot.input_end - slot.input_start;
        if (available < FCGI_HEADER_LEN) {
            break;
        }
        const auto* header = reinterpret_cast<const unsigned char*>(slot.input + slot.input_start);
        if (header[0] != FCGI_VERSION_1) {
            return end_input(slot);
        }
        const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
        const std::size_t size = FCGI_HEADER_LEN + length + header[6];
        if (available < size) {
            break;
        }
        slot.input_start += size;
        // A closing connection takes no more requests: what follows its last
        // one is discarded.
        if (slot.closing) {
            continue;
        }
        const unsigned request_id = (unsigned{header[2]} << 8) | header[3];
        if (!handle_record(slot, header[1], request_id, header + FCGI_HEADER_LEN, length, now)) {
            return end_input(slot);
        }
    }
    if (slot.input_start == slot.input_end) {
        slot.input_start = 0;
        slot.input_end = 0;
    } else if (slot.input_end == INPUT_SIZE) {
        // A record cut by the end of the input continues at its front.
        std::memmove(slot.input, slot.input + slot.input_start, slot.input_end - slot.input_start);
        slot.input_end -= slot.input_start;
        slot.input_start = 0;
    }
    if (!slot.peer_ended || slot.closing) {
        return connection_result::open;
    }
    // The peer has sent all it will send. A request it completed is still
    // answered; one it left unfinished, or a record cut short, cannot be.
    const bool unparsed = slot.input_end > slot.input_start;
    if (unparsed && waiting_output(slot) >= OUTPUT_MARK) {
        return connection_result::open;
    }
    if (slot.phase == request_phase::params || unparsed) {
        return end_input(slot);
    }
    if (slot.phase == request_phase::none && waiting_output(slot) == 0) {
        close_connection(slot);
        return connection_result::closed;
    }
    slot.keep = false;
    if (slot.phase == request_phase::none) {
        slot.closing = true;
    }
    return connection_result::open;
}

connection_result read_connection(connection& slot, std::int64_t now)
{
    if (slot.lingering) {
        return discard_input(slot);
    }
    slot.unread = false;
    const ssize_t got = recv(slot.fd, slot.input + slot.input_end, INPUT_SIZE - slot.input_end, MSG_DONTWAIT);
    if (got > 0) {
        slot.input_end += static_cast<std::size_t>(got);
    } else if (got == 0) {
        slot.peer_ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A reset before a reply: nothing to answer, nothing to report.
        close_connection(slot);
        return connection_result::closed;
    }
    return parse_records(slot, now);
}

connection_result send_output(connection& slot, std::int64_t now)
{
    while (waiting_output(slot) > 0) {
        const ssize_t done =
            send(slot.fd, slot.output + slot.output_start, waiting_output(slot), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done > 0) {
            sent(slot, static_cast<std::size_t>(done));
            slot.output_since = now;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (slot.output_since == 0) {
                slot.output_since = now;
            }
            return connection_result::open;
        }
        report_connection_error(errno);
        close_connection(slot);
        return connection_result::closed;
    }
    slot.output_since = 0;
    if (slot.phase == request_phase::none && output_touched_total > RESIDENT_OUTPUT_LIMIT) {
        release_output(slot);
    }
    if (slot.closing && slot.phase == request_phase::none) {
        return end_connection(slot, now);
    }
    return connection_result::open;
}

namespace {

bool queue_records(connection& slot, unsigned char type, const char* data, std::size_t size)
{
    const std::size_t records = size == 0 ? 1 : (size + FCGI_MAX_CONTENT_LEN - 1) / FCGI_MAX_CONTENT_LEN;
    if (!make_room(slot, size + records * FCGI_HEADER_LEN)) {
        return false;
    }
    if (type == FCGI_STDERR) {
        slot.used_stderr = true;
    }
    do {
        const std::size_t length = std::min(size, FCGI_MAX_CONTENT_LEN);
        const FCGI_Header header = make_header(type, slot.request_id, length);
        std::memcpy(slot.output + slot.output_end, &header, sizeof header);
        std::memcpy(slot.output + slot.output_end + sizeof header, data, length);
        grew(slot, sizeof header + length);
        data += length;
        size -= length;
    } while (size > 0);
    return true;
}

// Sends what waits, `size` bytes of `data` as FCGI_STDOUT records and the
// `trailer` bytes after them, as few sendmsg calls as records allow; what
// the socket does not take waits in the output. With `unsent` (and no
// trailer), the records that have not begun to leave are not queued: the
// length of their content goes to `*unsent`.
bool send_records(connection& slot, const char* data, std::size_t size, const void* trailer,
                  std::size_t trailer_size, std::size_t* unsent)
{
    FCGI_Header headers[RECORDS_PER_SEND];
    iovec parts[2 + 2 * RECORDS_PER_SEND];
    for (;;) {
        std::size_t count = 0;
        const std::size_t queued = waiting_output(slot);
        if (queued > 0) {
            parts[count++] = iovec{slot.output + slot.output_start, queued};
        }
        const std::size_t first = count;
        std::size_t batch = 0;
        for (std::size_t records = 0; records < RECORDS_PER_SEND && batch < size; ++records) {
            const std::size_t length = std::min(RECORD_CONTENT_SIZE, size - batch);
            headers[records] = make_header(FCGI_STDOUT, slot.request_id, length);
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
        ssize_t done = sendmsg(slot.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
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
            return queue_bytes(slot, static_cast<const char*>(trailer) + left, trailer_size - left);
        }
        const bool in_header = (part - first) % 2 == 0;
        if (!in_header || left > 0) {
            if (!queue_bytes(slot, static_cast<char*>(parts[part].iov_base) + left, parts[part].iov_len - left)
                || (in_header && !queue_bytes(slot, parts[part + 1].iov_base, parts[part + 1].iov_len))) {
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
        return (rest == 0 || queue_records(slot, FCGI_STDOUT, data + (size - rest), rest))
               && (trailer_size == 0 || queue_bytes(slot, trailer, trailer_size));
    }
}

// Sends the held write behind what waits.
bool release_held(connection& slot)
{
    if (slot.held == nullptr) {
        return true;
    }
    const char* held = slot.held;
    slot.held = nullptr;
    return send_records(slot, held, slot.held_size, nullptr, 0, nullptr);
}

} // namespace

bool queue_stream(connection& slot, unsigned char type, const char* data, std::size_t size)
{
    return release_held(slot) && queue_records(slot, type, data, size);
}

bool send_stream_direct(connection& slot, const char* data, std::size_t size, bool lasting)
{
    if (!release_held(slot)) {
        return false;
    }
    if (lasting) {
        slot.held = data;
        slot.held_size = size;
        return true;
    }
    // Behind a backlog the socket would take nothing now anyway.
    if (waiting_output(slot) >= OUTPUT_MARK) {
        return queue_records(slot, FCGI_STDOUT, data, size);
    }
    return send_records(slot, data, size, nullptr, 0, nullptr);
}

bool take_span(connection& slot, int fd, long long offset, std::size_t length)
{
    slot.span_fd = fd;
    slot.span_offset = offset;
    slot.span_left = length;
    if (slot.held == nullptr) {
        return true;
    }
    const char* held = slot.held;
    slot.held = nullptr;
    std::size_t unsent = 0;
    if (!send_records(slot, held, slot.held_size, nullptr, 0, &unsent)) {
        return false;
    }
    slot.span_offset -= static_cast<long long>(unsent);
    slot.span_left += unsent;
    return true;
}

bool finish_request(connection& slot, int status)
{
    const unsigned request_id = slot.request_id;
    unsigned char end[2 * FCGI_HEADER_LEN + sizeof(FCGI_EndRequestRecord)];
    std::size_t length = 0;
    const FCGI_Header output_end = make_header(FCGI_STDOUT, request_id, 0);
    std::memcpy(end, &output_end, sizeof output_end);
    length += sizeof output_end;
    if (slot.used_stderr) {
        const FCGI_Header errors_end = make_header(FCGI_STDERR, request_id, 0);
        std::memcpy(end + length, &errors_end, sizeof errors_end);
        length += sizeof errors_end;
    }
    const FCGI_EndRequestRecord record = make_end_request(request_id, status, FCGI_REQUEST_COMPLETE);
    std::memcpy(end + length, &record, sizeof record);
    length += sizeof record;
    end_of_request(slot);
    if (slot.held != nullptr) {
        const char* held = slot.held;
        slot.held = nullptr;
        return send_records(slot, held, slot.held_size, end, length, nullptr);
    }
    return queue_bytes(slot, end, length);
}

connection_result carry_span(connection& slot, std::int64_t now)
{
    for (int piece = 0; slot.span_left > 0 && may_take_piece(slot) && piece < PIECES_PER_TURN; ++piece) {
        // What waits moves to the front first, so that the connection holds
        // about one piece of memory however long its span.
        if (slot.output_start > 0) {
            const std::size_t waiting = waiting_output(slot);
            std::memmove(slot.output, slot.output + slot.output_start, waiting);
            slot.output_start = 0;
            slot.output_end = waiting;
        }
        if (!make_room(slot, PIECE_SIZE)) {
            report_connection_error(errno);
            close_connection(slot);
            return connection_result::closed;
        }
        // The piece's content goes straight behind the place of each header.
        iovec parts[PIECE_RECORDS];
        std::size_t records = 0;
        std::uint64_t asked = 0;
        char* at = slot.output + slot.output_end;
        for (; records < PIECE_RECORDS && asked < slot.span_left; ++records) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(RECORD_CONTENT_SIZE, slot.span_left - asked));
            parts[records] = iovec{at + FCGI_HEADER_LEN, length};
            at += FCGI_HEADER_LEN + length;
            asked += length;
        }
        ssize_t got = 0;
        do {
            got = preadv(slot.span_fd, parts, static_cast<int>(records), static_cast<off_t>(slot.span_offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            // Bytes of the reply have left: the web server must see it cut,
            // never complete, so the connection ends without its end record.
            std::fprintf(stderr, "folia.cgi: FastCGI span: read: Error %d (%s)\n", errno, std::strerror(errno));
            close_connection(slot);
            return connection_result::closed;
        }
        if (got == 0) {
            // The document ends before the span: a span that stops short at
            // the end is no error.
            slot.span_left = 0;
            break;
        }
        auto left = static_cast<std::size_t>(got);
        slot.span_offset += got;
        slot.span_left -= left;
        for (std::size_t record = 0; record < records && left > 0; ++record) {
            const std::size_t length = std::min(left, parts[record].iov_len);
            // Every record before a short one is full, so each header's place
            // is the end of the output as it grows.
            const FCGI_Header header = make_header(FCGI_STDOUT, slot.request_id, length);
            std::memcpy(slot.output + slot.output_end, &header, sizeof header);
            grew(slot, FCGI_HEADER_LEN + length);
            left -= length;
        }
        if (send_output(slot, now) == connection_result::closed) {
            return connection_result::closed;
        }
    }
    if (slot.span_left > 0) {
        return connection_result::open;
    }
    close(slot.span_fd);
    slot.span_fd = -1;
    if (!finish_request(slot, slot.status)) {
        report_connection_error(errno);
        close_connection(slot);
        return connection_result::closed;
    }
    return send_output(slot, now);
}
