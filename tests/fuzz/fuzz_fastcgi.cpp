// Fuzz target over the FastCGI responder: every input is a script of several
// connections to one responder serving in this process, played by one client
// thread; then SIGTERM ends the responder as it ends a real one.
//
// Input: segments separated by the four bytes FF FE FD FC. Each segment is a
// control byte followed by the bytes to send:
//   bits 0-2  the connection, 0-7; one that is not open (never opened, or
//             closed by an earlier segment) is opened first
//   bits 3-5  what follows the send:
//             0  nothing: the connection stays open for later segments
//             1  shutdown(SHUT_WR): the web server's side of it ends
//             2  close: what the responder has not sent yet is never read
//             3  a wait until the responder has read what was sent (a few
//                milliseconds at most: it may rightly leave it unread)
//             4  SIGTERM to the responder (the first stop only)
//             5  the same bytes go to a crowd of MAX_CONNECTIONS more
//                connections, never read (once an input), then a wait as in
//                3 for each: more connections than the responder has slots,
//                and up to all their replies waiting at once
//             6  SIGUSR1 to the responder (the first stop only)
//             7  the same bytes again and again, FLOOD_SIZE in all (once an
//                input): past the parameter cap and many times the
//                responder's input buffer; sent as the responder reads
//                them, within the waits' budget
//   bits 6-7  how a connection opened by this segment is read: 0 as its
//             replies come, 1 only at the end, 2 never (closed at the end
//             unread), 3 slowly, a few KiB a turn
// Between segments the client reads what has come. A connection that has
// sent nothing is closed by the responder only when it stops: once the
// client has seen that, the accepting has ended, and a connection it makes
// from then on must get no reply. At the end every
// connection still open is shut down for writing, the unread ones are
// closed, the others read until the responder closes them, and SIGTERM
// follows if no segment sent it. No step waits on the responder's deadlines:
// every stream ends, so a connection the responder keeps open past its
// peer's end fails the input.
//
// First, every segment's bytes go through the record layer's own functions
// as a record stream (check_record_layer), with no socket.
//
// Checks: every reply is records of the kinds a responder sends, with the
// request ids they must carry, and one read until the responder closed it
// ends with a whole record. A request's
// FCGI_END_REQUEST has status 0 or -1 with FCGI_REQUEST_COMPLETE, or 0 with
// FCGI_UNKNOWN_ROLE or FCGI_CANT_MPX_CONN and no output; a completed
// request's output is closed by an empty record before its end and is one
// reply of the program: the exact failure response for -1, a reply with a
// Content-type header and no failure for 0 (empty for an aborted request),
// and a span of the fuzzed document (/proc/self/fd/100) holds its bytes in
// order. FCGI_GET_VALUES_RESULT names only the values the responder knows,
// each once, with the values it gives. The responder returns 0 after SIGTERM
// and the process holds the descriptors it held before the input.
#include "fastcgi/responder.h"

#include "fastcgi/connection.h"
#include "fastcgi/protocol.h"
#include "fastcgi/records.h"
#include "fuzz_host.h"
#include "request/request.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/sockios.h>

namespace {

const unsigned char SEPARATOR[4] = {0xff, 0xfe, 0xfd, 0xfc};
constexpr std::size_t CONNECTIONS = 8;
// Segments played of one input; the rest of a longer input is ignored.
constexpr std::size_t MAX_SEGMENTS = 64;
// The waits for the responder to read: each one, and all of one input
// together, so that an input takes milliseconds.
constexpr auto WAIT_LIMIT = std::chrono::milliseconds(5);
constexpr auto WAIT_BUDGET = std::chrono::milliseconds(20);
// A flood: past the parameter cap, and some 16 times the responder's input
// buffer.
constexpr std::size_t FLOOD_SIZE = PARAMS_CAP + (std::size_t{64} << 10);
// Far beyond anything the responder needs to close every connection whose
// peer has ended; past it the responder is taken to be stuck.
constexpr auto END_LIMIT = std::chrono::seconds(20);
constexpr std::size_t SLOW_READ = 4093;

// The fuzzed document: a Lamina file whose every byte past the type tag is
// its offset modulo 251, so that any span of it shows a byte out of place.
// Larger than the responder's kept buffer, so that its spans are carried on
// in pieces.
// Requests name it as /proc/self/fd/100 (in the dictionary).
constexpr int DOCUMENT_FD = 100;
constexpr std::size_t DOCUMENT_SIZE = std::size_t{3} << 19;
constexpr std::size_t TAG_END = 12;

std::string socket_name;
// The byte sequence of the document past its tag, from offset 0 on, with
// 251 bytes more: a span from offset S past the tag is found at S % 251.
std::string document_bytes;

// Fails the input; `shown` is the record at fault and what it ends.
[[noreturn]] void fail(const char* what, const std::string& shown = std::string())
{
    std::fprintf(stderr, "fuzz_fastcgi: %s\n", what);
    if (!shown.empty()) {
        std::fprintf(stderr, "--- the record (%zu bytes), first 512 in hex:\n", shown.size());
        for (std::size_t i = 0; i < shown.size() && i < 512; ++i) {
            std::fprintf(stderr, "%02x%s", static_cast<unsigned char>(shown[i]), i % 32 == 31 ? "\n" : " ");
        }
        std::fprintf(stderr, "\n");
    }
    std::abort();
}

std::set<std::string> open_descriptors()
{
    std::set<std::string> names;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        fail("cannot read /proc/self/fd");
    }
    const int own = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
            continue;
        }
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) < 0) {
            continue;
        }
        names.insert(std::string(entry->d_name) + " " + target);
    }
    closedir(folder);
    return names;
}

sockaddr_un address()
{
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // An abstract name: nothing in the file system to clean up.
    std::memcpy(where.sun_path + 1, socket_name.data(), socket_name.size());
    return where;
}

socklen_t address_length()
{
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
}

// ---- The checks of a reply -------------------------------------------------

std::uint32_t big_endian(const unsigned char* at)
{
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

std::string failure(const std::string& message)
{
    return "Content-type: text/plain\nStatus: 599 CGI Error - [" + message + "]\n\nfolia.cgi: " + message + "\n";
}

const std::string FAILURE_HEAD = "Content-type: text/plain\nStatus: 599 CGI Error - [";
const std::string OCTET = "Content-type: application/octet-stream\n\n";

// Exactly one failure response: the message is whatever makes its two
// copies agree.
bool is_failure_response(const std::string& out)
{
    if (out.compare(0, FAILURE_HEAD.size(), FAILURE_HEAD) != 0) {
        return false;
    }
    const std::size_t fixed = std::strlen("]\n\nfolia.cgi: ") + 1;
    const std::size_t length = out.size() - FAILURE_HEAD.size();
    if (length < fixed || (length - fixed) % 2 != 0) {
        return false;
    }
    return out == failure(out.substr(FAILURE_HEAD.size(), (length - fixed) / 2));
}

// What one request id's records have brought so far: the output, but of a
// span of the document only its head, the rest checked as it comes.
struct request_output {
    std::string out;
    bool any = false;   // a STDOUT record came
    bool ended = false; // the empty STDOUT record came
    bool span = false;
    std::size_t position = 0; // in document_bytes, of the span's next byte
};

// The head of a span: its header, the document's first bytes up to the
// tag's end, and one byte more, which places the rest in the sequence.
const std::size_t SPAN_HEAD = OCTET.size() + TAG_END + 1;

void add_output(request_output& request, const char* data, std::size_t size, const std::string& record)
{
    if (!request.span) {
        const std::size_t take = request.out.size() < SPAN_HEAD ? std::min(size, SPAN_HEAD - request.out.size()) : size;
        request.out.append(data, take);
        data += take;
        size -= take;
        if (request.out.size() == SPAN_HEAD && request.out.compare(0, OCTET.size(), OCTET) == 0) {
            request.span = true;
            request.position = static_cast<unsigned char>(request.out.back()) + std::size_t{1};
        } else {
            request.out.append(data, size);
            return;
        }
    }
    if (request.position + size > document_bytes.size()
        || std::memcmp(data, document_bytes.data() + request.position, size) != 0) {
        fail("a span's bytes out of the document's order", record);
    }
    request.position += size;
}

// One completed request's output against its status.
void check_output(const request_output& request, std::uint32_t status, const std::string& record)
{
    const std::string& out = request.out;
    if (request.any && !request.ended) {
        fail("a request ended before its output", record);
    }
    if (status == 0xffffffffu) {
        if (!is_failure_response(out)) {
            fail("a request ended with -1 without exactly one failure response", record + out);
        }
        return;
    }
    // An aborted request ends with no output at all.
    if (out.empty()) {
        return;
    }
    if (out.compare(0, 14, "Content-type: ") != 0 || out.compare(0, FAILURE_HEAD.size(), FAILURE_HEAD) == 0) {
        fail("a request ended with 0 without a reply of its own", record + out);
    }
}

void check_values(const unsigned char* content, std::size_t length, const std::string& record)
{
    static const char* const names[] = {FCGI_MAX_CONNS, FCGI_MAX_REQS, FCGI_MPXS_CONNS};
    static const char* const values[] = {"1024", "8", "1"};
    bool named[3] = {};
    std::size_t at = 0;
    while (at < length) {
        std::size_t lengths[2];
        for (std::size_t& item : lengths) {
            if (at >= length || (content[at] >= 0x80 && length - at < 4)) {
                fail("a values record's pair cut short", record);
            }
            if (content[at] < 0x80) {
                item = content[at++];
            } else {
                item = big_endian(content + at) & 0x7fffffffu;
                at += 4;
            }
        }
        if (length - at < lengths[0] + lengths[1]) {
            fail("a values record's pair cut short", record);
        }
        const std::string name(reinterpret_cast<const char*>(content + at), lengths[0]);
        const std::string value(reinterpret_cast<const char*>(content + at + lengths[0]), lengths[1]);
        at += lengths[0] + lengths[1];
        std::size_t i = 0;
        while (i < 3 && name != names[i]) {
            ++i;
        }
        if (i == 3) {
            fail("a values record names a value the responder does not know", record);
        }
        if (named[i]) {
            fail("a values record names a value twice", record);
        }
        named[i] = true;
        if (value != values[i]) {
            fail("a values record gives another value", record);
        }
    }
}

// The records of one connection's reply, checked as they arrive.
struct reply_reader {
    std::string pending; // the start of a record not yet whole
    std::map<unsigned, request_output> requests;
};

void check_record(reply_reader& reader, const std::string& record)
{
    const auto* header = reinterpret_cast<const unsigned char*>(record.data());
    if (header[0] != FCGI_VERSION_1) {
        fail("a record of another version", record);
    }
    const unsigned id = (unsigned{header[2]} << 8) | header[3];
    const std::size_t length = (std::size_t{header[4]} << 8) | header[5];
    const unsigned char* content = header + FCGI_HEADER_LEN;
    const bool management = header[1] == FCGI_GET_VALUES_RESULT || header[1] == FCGI_UNKNOWN_TYPE;
    if (management != (id == FCGI_NULL_REQUEST_ID)) {
        fail("a record with the wrong kind of request id", record);
    }
    switch (header[1]) {
    case FCGI_STDOUT: {
        request_output& request = reader.requests[id];
        if (request.ended) {
            fail("output after the end of a request's output", record);
        }
        request.any = true;
        request.ended = length == 0;
        add_output(request, reinterpret_cast<const char*>(content), length, record);
        break;
    }
    case FCGI_STDERR:
        break;
    case FCGI_GET_VALUES_RESULT:
        check_values(content, length, record);
        break;
    case FCGI_UNKNOWN_TYPE:
        if (length != sizeof(FCGI_UnknownTypeBody) || content[0] == FCGI_GET_VALUES) {
            fail("an unknown-type record that does not name another type", record);
        }
        break;
    case FCGI_END_REQUEST: {
        if (length != sizeof(FCGI_EndRequestBody)) {
            fail("an end record of another length", record);
        }
        const std::uint32_t status = big_endian(content);
        const auto found = reader.requests.find(id);
        const request_output request = found == reader.requests.end() ? request_output{} : std::move(found->second);
        if (found != reader.requests.end()) {
            reader.requests.erase(found);
        }
        if (content[4] == FCGI_REQUEST_COMPLETE && (status == 0 || status == 0xffffffffu)) {
            check_output(request, status, record);
        } else if ((content[4] == FCGI_UNKNOWN_ROLE || content[4] == FCGI_CANT_MPX_CONN) && status == 0) {
            if (request.any) {
                fail("a refused request has output", record);
            }
        } else {
            fail("a request ended with a status the program never gives", record);
        }
        break;
    }
    default:
        fail("a record of a type a responder does not send", record);
    }
}

// Takes the next `size` bytes of the reply and checks the records they
// complete.
void read_reply(reply_reader& reader, const char* data, std::size_t size)
{
    reader.pending.append(data, size);
    std::size_t at = 0;
    for (;;) {
        const auto* header = reinterpret_cast<const unsigned char*>(reader.pending.data() + at);
        const std::size_t left = reader.pending.size() - at;
        if (left < FCGI_HEADER_LEN) {
            break;
        }
        const std::size_t record = FCGI_HEADER_LEN + ((std::size_t{header[4]} << 8) | header[5]) + header[6];
        if (left < record) {
            break;
        }
        check_record(reader, reader.pending.substr(at, record));
        at += record;
    }
    reader.pending.erase(0, at);
}

// ---- The record layer called directly --------------------------------------

// The table of values is what the request handling's look-up of each name
// in the variables finds: the value of its first occurrence, or none.
void check_variable_values(char** variables, const char* const* values)
{
    const cgi_request listed = start_request(nullptr, nullptr, variables, 0, nullptr);
    for (std::size_t place = 0; place < REQUEST_VARIABLE_COUNT; ++place) {
        const char* first = find_variable(listed, static_cast<request_variable>(place));
        // A value that holds a NUL byte is marked as such, where it comes.
        if (values[place] != first && (values[place] != VALUE_HOLDS_NUL || first == nullptr)) {
            fail("a variable's value in the table is not its first occurrence's");
        }
    }
}

// Every segment's bytes as a record stream, through the record layer's pure
// functions, before any socket: each whole record is read within the bytes;
// a parameter block made into variables points only inside itself, each
// variable a NAME=value string of the variables the request handling
// reads; a GET_VALUES answer fits its buffer and is a values record the
// responder may send.
void check_record_layer(const std::uint8_t* data, std::size_t size)
{
    std::string params;
    std::vector<char*> variables(MAX_VARIABLES + 1);
    const char* values[REQUEST_VARIABLE_COUNT];
    std::size_t at = 0;
    while (at < size) {
        std::size_t end = at;
        while (end < size
               && !(size - end >= sizeof SEPARATOR && std::memcmp(data + end, SEPARATOR, sizeof SEPARATOR) == 0)) {
            ++end;
        }
        // The segment's bytes after its control byte.
        const unsigned char* stream = data + at + (end > at ? 1 : 0);
        const std::size_t length = end > at ? end - at - 1 : 0;
        std::size_t offset = 0;
        record_view record;
        while (read_record(stream + offset, length - offset, &record) == record_status::whole) {
            if (record.content < stream + offset || record.content + record.length > stream + length
                || record.size > length - offset) {
                fail("a record read past its bytes");
            }
            if (record.type == FCGI_PARAMS && record.length > 0) {
                params.assign(reinterpret_cast<const char*>(record.content), record.length);
                params.push_back('\0');
                if (make_variables(&params[0], record.length, variables.data(), values)) {
                    for (char** variable = variables.data(); *variable != nullptr; ++variable) {
                        const char* text = *variable;
                        if (text < params.data() || text >= params.data() + params.size()
                            || std::strchr(text, '=') == nullptr || std::strlen(text) >= params.size()) {
                            fail("a variable outside its parameter block, or without its '='");
                        }
                    }
                    check_variable_values(variables.data(), values);
                }
            } else if (record.type == FCGI_GET_VALUES && record.request_id == FCGI_NULL_REQUEST_ID) {
                unsigned char answer[VALUES_ANSWER_SIZE];
                const std::size_t answered = answer_values(RESPONDER_VALUES, record.content, record.length, answer);
                if (answered > sizeof answer) {
                    fail("a values answer past its buffer");
                }
                if (answered > 0) {
                    check_values(answer + FCGI_HEADER_LEN, answered - FCGI_HEADER_LEN,
                                 std::string(reinterpret_cast<const char*>(answer), answered));
                }
            }
            offset += record.size;
        }
        at = end + sizeof SEPARATOR;
    }
}

// ---- The web server's side -------------------------------------------------

// What a segment does after its send (bits 3-5 of its control byte), and
// how a connection is read (bits 6-7).
enum class after : unsigned { stay, shut, drop, wait, stop, crowd, stop_user, flood };
enum class reading : unsigned char { eager, at_end, never, slow };

struct client_connection {
    int fd = -1;
    reading mode = reading::eager;
    bool write_shut = false;
    bool ended = false; // the responder closed it (end of file or a reset)
    bool quiet = true;  // it has sent nothing, nor ended its side
    // Made after the responder was seen to stop: never answered.
    bool after_stop = false;
    reply_reader reply;
};

struct script {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    pthread_t responder{};
    bool stopped = false;   // the stop is sent
    bool stop_seen = false; // the responder has closed a quiet connection
    bool crowded = false;
    bool flooded = false;
    std::chrono::steady_clock::duration waited{};
    client_connection connections[CONNECTIONS];
    std::vector<client_connection> crowd;
};

void stop_responder(script& self, int stop)
{
    if (!self.stopped) {
        self.stopped = true;
        pthread_kill(self.responder, stop);
    }
}

bool connect_client(const script& self, client_connection& c, reading mode)
{
    c = client_connection{};
    c.mode = mode;
    c.after_stop = self.stop_seen;
    c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
        fail("cannot make a socket");
    }
    sockaddr_un where = address();
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&where), address_length()) != 0) {
        // After a stop the responder may be gone and its socket closed; a
        // responder that takes no more connections leaves them in the
        // listening socket's queue, which the system may keep shorter than
        // the crowd.
        if (errno != ECONNREFUSED && errno != EAGAIN) {
            fail("cannot connect");
        }
        close(c.fd);
        c.fd = -1;
        return false;
    }
    return true;
}

void close_client(client_connection& c)
{
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
}

void send_bytes(client_connection& c, const std::uint8_t* data, std::size_t size)
{
    if (c.fd < 0 || c.write_shut) {
        return;
    }
    c.quiet = c.quiet && size == 0;
    // The responder may close the connection before it has read it all;
    // the input is far smaller than a socket's buffer, so nothing waits.
    while (size > 0) {
        const ssize_t n = send(c.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void shut_write(client_connection& c)
{
    if (c.fd >= 0 && !c.write_shut) {
        shutdown(c.fd, SHUT_WR);
        c.write_shut = true;
        c.quiet = false;
    }
}

// Reads what has come on `c`: all of it, or one slow read's worth.
void read_some(script& self, client_connection& c)
{
    char buffer[65536];
    while (c.fd >= 0 && !c.ended) {
        const std::size_t want = c.mode == reading::slow ? SLOW_READ : sizeof buffer;
        const ssize_t n = recv(c.fd, buffer, want, MSG_DONTWAIT);
        if (n > 0) {
            if (c.after_stop) {
                fail("a connection made after the responder stopped has a reply",
                     std::string(buffer, static_cast<std::size_t>(n)));
            }
            read_reply(c.reply, buffer, static_cast<std::size_t>(n));
            if (c.mode == reading::slow) {
                return;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file, or a reset by a close with our bytes unread.
        c.ended = true;
        if (c.quiet) {
            if (!self.stopped) {
                fail("the responder closed a connection that had sent nothing, with no stop");
            }
            self.stop_seen = true;
        }
    }
}

template <typename action> void each_connection(script& self, action act)
{
    for (client_connection& c : self.connections) {
        act(c);
    }
    for (client_connection& c : self.crowd) {
        act(c);
    }
}

// A turn of reading for every connection read as its replies come.
void read_turn(script& self)
{
    each_connection(self, [&self](client_connection& c) {
        if (c.mode == reading::eager || c.mode == reading::slow) {
            read_some(self, c);
        }
    });
}

// Closes a connection; one read until the responder closed it must not end
// inside a record.
void finish_connection(client_connection& c)
{
    if (c.fd >= 0 && c.ended && !c.reply.pending.empty()) {
        fail("a record cut short", c.reply.pending);
    }
    close_client(c);
}

// Waits, within the input's budget, until the responder has read all that
// was sent on `c`, reading replies meanwhile.
void wait_for_reader(script& self, client_connection& c)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int unread = 0;
        if (c.fd < 0 || ioctl(c.fd, SIOCOUTQ, &unread) != 0 || unread == 0) {
            break;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= WAIT_LIMIT || self.waited + spent >= WAIT_BUDGET) {
            break;
        }
        read_turn(self);
        std::this_thread::yield();
    }
    self.waited += std::chrono::steady_clock::now() - start;
}

// Sends `size` bytes as the responder takes them, reading replies while
// the socket is full. A responder may rightly stop reading (its output
// waits for a reader that reads nothing): a stall past WAIT_LIMIT, or past
// the input's budget of waits, leaves the rest unsent.
void send_flood(script& self, client_connection& c, const std::uint8_t* data, std::size_t size)
{
    c.quiet = false;
    auto progress = std::chrono::steady_clock::now();
    while (size > 0 && c.fd >= 0 && !c.write_shut) {
        const ssize_t n = send(c.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            progress = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
        const auto before = std::chrono::steady_clock::now();
        if (before - progress >= WAIT_LIMIT || self.waited >= WAIT_BUDGET) {
            return;
        }
        read_turn(self);
        pollfd writable{c.fd, POLLOUT, 0};
        poll(&writable, 1, 1);
        self.waited += std::chrono::steady_clock::now() - before;
    }
}

void play_segment(script& self, unsigned control, const std::uint8_t* bytes, std::size_t size)
{
    client_connection& c = self.connections[control & 7];
    const auto then = static_cast<after>((control >> 3) & 7);
    const auto mode = static_cast<reading>(control >> 6);
    if (c.fd < 0 && !connect_client(self, c, mode)) {
        return;
    }
    send_bytes(c, bytes, size);
    switch (then) {
    case after::shut:
        shut_write(c);
        break;
    case after::drop:
        finish_connection(c);
        break;
    case after::wait:
        wait_for_reader(self, c);
        break;
    case after::stop:
        stop_responder(self, SIGTERM);
        break;
    case after::stop_user:
        stop_responder(self, SIGUSR1);
        break;
    case after::flood:
        if (!self.flooded && size > 0) {
            self.flooded = true;
            std::string flood;
            flood.reserve(FLOOD_SIZE + size);
            while (flood.size() < FLOOD_SIZE) {
                flood.append(reinterpret_cast<const char*>(bytes), size);
            }
            send_flood(self, c, reinterpret_cast<const std::uint8_t*>(flood.data()), FLOOD_SIZE);
        }
        break;
    case after::crowd:
        if (!self.crowded) {
            self.crowded = true;
            self.crowd.resize(MAX_CONNECTIONS);
            for (client_connection& member : self.crowd) {
                if (connect_client(self, member, reading::never)) {
                    send_bytes(member, bytes, size);
                }
            }
            // The responder holds them all before the next segment comes,
            // as far as its slots allow.
            for (client_connection& member : self.crowd) {
                wait_for_reader(self, member);
            }
        }
        break;
    default:
        break;
    }
    read_turn(self);
}

// Every stream ends; then the replies are read until the responder has
// closed every connection.
void finish(script& self)
{
    each_connection(self, [](client_connection& c) {
        shut_write(c);
        if (c.mode == reading::never) {
            close_client(c);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + END_LIMIT;
    for (;;) {
        std::vector<pollfd> waiting;
        each_connection(self, [&waiting](client_connection& c) {
            if (c.fd >= 0 && !c.ended) {
                waiting.push_back(pollfd{c.fd, POLLIN, 0});
            }
        });
        if (waiting.empty()) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the responder kept a connection open after its peer had ended");
        }
        poll(waiting.data(), waiting.size(), 100);
        each_connection(self, [&self](client_connection& c) {
            if (c.mode != reading::never) {
                read_some(self, c);
            }
        });
    }
    each_connection(self, finish_connection);
    stop_responder(self, SIGTERM);
}

void play(script* self)
{
    const std::uint8_t* at = self->data;
    const std::uint8_t* const end = self->data + self->size;
    for (std::size_t played = 0; at < end && played < MAX_SEGMENTS; ++played) {
        const auto* found = static_cast<const std::uint8_t*>(
            memmem(at, static_cast<std::size_t>(end - at), SEPARATOR, sizeof SEPARATOR));
        const std::uint8_t* next = found == nullptr ? end : found;
        if (next > at) {
            play_segment(*self, *at, at + 1, static_cast<std::size_t>(next - at - 1));
        }
        at = next == end ? end : next + sizeof SEPARATOR;
    }
    finish(*self);
}

void make_document()
{
    const int fd = memfd_create("document", MFD_CLOEXEC);
    document_bytes.resize(DOCUMENT_SIZE + 251);
    for (std::size_t i = 0; i < document_bytes.size(); ++i) {
        document_bytes[i] = static_cast<char>(i % 251);
    }
    std::string bytes = document_bytes.substr(0, DOCUMENT_SIZE);
    // A Lamina file's type tag at offset 8.
    std::memcpy(&bytes[8], "ZQNA", 4);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())
        || dup2(fd, DOCUMENT_FD) != DOCUMENT_FD) {
        fail("cannot make the document");
    }
    close(fd);
}

} // namespace

extern "C" {

int LLVMFuzzerInitialize(int*, char***)
{
    socket_name = "folia-fuzz-fastcgi-" + std::to_string(getpid());
    make_document();
    // Reports of lost connections go to standard error, which a reader may
    // have closed.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_record_layer(data, size);
    // Which calls on the document wait, from the whole input (FNV-1a): the
    // same input, the same turns of storage.
    std::uint32_t hash = 2166136261U;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619U;
    }
    fuzz_storage_waits = hash;
    const std::set<std::string> before = open_descriptors();
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where = address();
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&where), address_length()) != 0
        || listen(listener, 512) != 0) {
        fail("cannot listen");
    }

    // The stops stay blocked but in the responder's wait for the whole
    // input, so that a stop the client sends before the responder has set
    // up its handler waits for it; the client thread inherits the mask. One
    // from elsewhere ends the responder early, and the process after the input.
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    script self;
    self.data = data;
    self.size = size;
    self.responder = pthread_self();
    std::thread web_server(play, &self);
    static char program[] = "/usr/lib/cgi-bin/folia.cgi";
    char* argv[] = {program, nullptr};
    const int status = serve_fastcgi(listener, 1, argv);
    // Closed before the join: connections made after the stop wait in its
    // queue, and their client waits for them to end.
    close(listener);
    web_server.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (status != 0) {
        fail("the responder returned a status other than 0 after SIGTERM");
    }
    const std::set<std::string> after = open_descriptors();
    if (after != before) {
        std::string change;
        for (const std::string& name : after) {
            change += before.count(name) == 0 ? " +" + name : "";
        }
        for (const std::string& name : before) {
            change += after.count(name) == 0 ? " -" + name : "";
        }
        fail(("the responder's descriptors changed:" + change).c_str());
    }
    return 0;
}

} // extern "C"
