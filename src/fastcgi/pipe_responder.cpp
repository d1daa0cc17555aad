// The FastCGI responder on Windows. IIS and mod_fcgid start it with the
// server end of a named pipe as standard input and no standard output or
// error; one client at a time connects to the pipe, and each connection
// carries one request at a time. The records are read and made by the same
// record layer as on Linux, and each request is answered by the same
// request handling as the CGI program's.
#include "pipe_responder.h"

#include "../platform/platform.h"
#include "../request/request.h"
#include "protocol.h"
#include "records.h"

// CancelIoEx, CancelSynchronousIo and GetTickCount64: Windows Vista and later.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace {

// The same deadlines as the Linux responder's: a connection has this long
// from its accept, or from its request's begin record, to the end of the
// request's parameters; a write may wait this long for a reader that takes
// nothing; a connection that is not kept is closed this long after its
// reply at the latest, while its peer reads the rest.
constexpr DWORD REQUEST_DEADLINE = 30000;
constexpr DWORD WRITE_DEADLINE = 30000;

// Input is read in pieces of this size.
constexpr std::size_t READ_PIECE = 65536;
// A record's content as the responder writes it.
constexpr std::size_t RECORD_CONTENT = 32768;

// The reply's standard output and error: each a temporary file that stays
// in the file cache (it is deleted when closed), behind a stdio stream that
// the request handling writes to as it writes to the CGI program's. Opened
// in binary mode: replies leave byte for byte as on Linux, with no carriage
// returns. What a request wrote leaves in records once it is answered, or
// when a large span is handed over.
struct staged_stream {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::FILE* stream = nullptr;
    // Bytes of this request already sent.
    long long sent = 0;
    char buffer[WORK_BUFFER_SIZE + 64];
};

struct pipe_responder {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // The event of every overlapped operation on the pipe.
    HANDLE done = nullptr;
    // Set by the web server when it wants the process to end; null when
    // it gave none. The processes sharing the pipe hold the mutex around
    // their accept; null when it gave none.
    HANDLE shutdown = nullptr;
    HANDLE mutex = nullptr;
    int argc = 0;
    char** argv = nullptr;
    staged_stream output;
    staged_stream errors;
    // The connection failed while a reply was being sent: the rest of the
    // request's output is dropped and the connection ends.
    bool failed = false;
    unsigned request_id = 0;
    bool used_stderr = false;
    // Input not yet taken, and the parameter block of the request.
    unsigned char* input = nullptr;
    std::size_t input_used = 0;
    char* params = nullptr;
    std::size_t params_length = 0;
    char* variables[MAX_VARIABLES + 1];
    const char* values[REQUEST_VARIABLE_COUNT];
    unsigned char record[FCGI_HEADER_LEN + RECORD_CONTENT];
};

pipe_responder self;

bool shutdown_requested()
{
    return self.shutdown != nullptr && WaitForSingleObject(self.shutdown, 0) == WAIT_OBJECT_0;
}

enum class outcome { done, failed, stopped };

// Ends an overlapped operation that `started` began on the pipe: waits for
// it, for at most `timeout` milliseconds, and where `stoppable`, for no
// longer than the shutdown event stays unset. A handle opened without
// FILE_FLAG_OVERLAPPED completes every operation before it returns.
outcome finish(OVERLAPPED& overlapped, BOOL started, DWORD* count, DWORD timeout, bool stoppable)
{
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return outcome::failed;
    }
    if (!started) {
        HANDLE events[2] = {self.done, self.shutdown};
        const DWORD waited =
            WaitForMultipleObjects(stoppable && self.shutdown != nullptr ? 2 : 1, events, FALSE, timeout);
        if (waited != WAIT_OBJECT_0) {
            CancelIoEx(self.pipe, &overlapped);
            GetOverlappedResult(self.pipe, &overlapped, count, TRUE);
            return waited == WAIT_TIMEOUT ? outcome::failed : outcome::stopped;
        }
    }
    return GetOverlappedResult(self.pipe, &overlapped, count, FALSE) ? outcome::done : outcome::failed;
}

outcome read_pipe(void* buffer, std::size_t size, DWORD* count, DWORD timeout, bool stoppable)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = self.done;
    const BOOL started = ReadFile(self.pipe, buffer, static_cast<DWORD>(size), nullptr, &overlapped);
    const outcome result = finish(overlapped, started, count, timeout, stoppable);
    return result == outcome::done && *count == 0 ? outcome::failed : result;
}

bool write_pipe(const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0 && !self.failed) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = self.done;
        DWORD count = 0;
        const BOOL started = WriteFile(self.pipe, at, static_cast<DWORD>(size), nullptr, &overlapped);
        if (finish(overlapped, started, &count, WRITE_DEADLINE, false) != outcome::done || count == 0) {
            self.failed = true;
            break;
        }
        at += count;
        size -= count;
    }
    return !self.failed;
}

// Sends the record of `type` whose `count` bytes of content have been put
// in self.record past its header.
void send_piece(unsigned char type, std::size_t count)
{
    const FCGI_Header header = make_header(type, self.request_id, count);
    std::memcpy(self.record, &header, sizeof header);
    write_pipe(self.record, FCGI_HEADER_LEN + count);
}

bool open_staged(staged_stream& staged)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"fol", 0, name) == 0) {
        return false;
    }
    staged.file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (staged.file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(staged.file), _O_BINARY);
    staged.stream = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    if (staged.stream == nullptr) {
        return false;
    }
    std::setvbuf(staged.stream, staged.buffer, _IOFBF, sizeof staged.buffer);
    return true;
}

// Sends what the request has written to `staged` since the last call, as
// records of `type`.
void send_staged(staged_stream& staged, unsigned char type)
{
    std::fflush(staged.stream);
    const long long end = _ftelli64(staged.stream);
    while (staged.sent < end && !self.failed) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(staged.sent);
        at.OffsetHigh = static_cast<DWORD>(staged.sent >> 32);
        const long long left = end - staged.sent;
        DWORD count = 0;
        if (!ReadFile(staged.file, self.record + FCGI_HEADER_LEN,
                      static_cast<DWORD>(left < static_cast<long long>(RECORD_CONTENT) ? left : RECORD_CONTENT), &count,
                      &at)
            || count == 0) {
            self.failed = true;
            break;
        }
        send_piece(type, count);
        staged.sent += count;
    }
    if (type == FCGI_STDERR && end > 0) {
        self.used_stderr = true;
    }
}

// The request handling's hand-over of a large span's rest: what the reply
// holds so far leaves first, then the rest straight from the document, a
// piece at a time. The document is closed here.
void hand_over_to_pipe(void*, int fd, long long offset, std::size_t length)
{
    send_staged(self.output, FCGI_STDOUT);
    char* piece = reinterpret_cast<char*>(self.record) + FCGI_HEADER_LEN;
    while (length > 0 && !self.failed) {
        const std::size_t wanted = length < RECORD_CONTENT ? length : RECORD_CONTENT;
        const long long count = read_document_at(fd, piece, wanted, offset);
        if (count <= 0) {
            break;
        }
        send_piece(FCGI_STDOUT, static_cast<std::size_t>(count));
        offset += count;
        length -= static_cast<std::size_t>(count);
    }
    close_document(fd);
}

// Answers the request whose parameters are complete: the reply, then its end.
void answer_request()
{
    self.failed = false;
    self.used_stderr = false;
    staged_stream* streams[] = {&self.output, &self.errors};
    for (staged_stream* staged : streams) {
        std::fseek(staged->stream, 0, SEEK_SET);
        staged->sent = 0;
    }
    cgi_request request = start_request(self.output.stream, self.errors.stream, self.variables, self.argc, self.argv);
    request.variable_values = self.values;
    request.span_hand_over = hand_over_to_pipe;
    const int status = serve_persistent_request(request);
    send_staged(self.output, FCGI_STDOUT);
    send_staged(self.errors, FCGI_STDERR);
    unsigned char end[END_RECORDS_SIZE];
    write_pipe(end, make_end_records(end, self.request_id, status, self.used_stderr));
}

void end_request(unsigned id, unsigned char protocol_status)
{
    const FCGI_EndRequestRecord end = make_end_request(id, 0, protocol_status);
    write_pipe(&end, sizeof end);
}

// What a connection does next, after a record.
enum class next { more, answer, close };

struct request_state {
    bool active = false;
    bool keep = false;
    bool params_done = false;
};

// Takes one whole record of the connection.
next take_record(const record_view& record, request_state& request)
{
    if (record.request_id == FCGI_NULL_REQUEST_ID) {
        if (record.type == FCGI_GET_VALUES) {
            unsigned char answer[VALUES_ANSWER_SIZE];
            const std::size_t size = answer_values(record.content, record.length, answer);
            if (size == 0) {
                return next::close;
            }
            write_pipe(answer, size);
        } else {
            const FCGI_UnknownTypeRecord unknown = make_unknown_type(record.type);
            write_pipe(&unknown, sizeof unknown);
        }
        return next::more;
    }
    if (record.type == FCGI_BEGIN_REQUEST) {
        if (record.length < sizeof(FCGI_BeginRequestBody)) {
            return next::close;
        }
        // A request answered while its body still came is over when the
        // next one begins, as a web server that leaves the body unsent
        // begins it.
        if (request.active && !request.params_done) {
            if (record.request_id == self.request_id) {
                return next::close;
            }
            // One request at a time, as FCGI_MAX_REQS says.
            end_request(record.request_id, FCGI_CANT_MPX_CONN);
            return next::more;
        }
        const unsigned role = (unsigned{record.content[0]} << 8) | record.content[1];
        const bool keep = (record.content[2] & FCGI_KEEP_CONN) != 0;
        if (role != FCGI_RESPONDER) {
            end_request(record.request_id, FCGI_UNKNOWN_ROLE);
            return keep ? next::more : next::close;
        }
        request = {true, keep, false};
        self.request_id = record.request_id;
        self.params_length = 0;
        return next::more;
    }
    if (!request.active || record.request_id != self.request_id) {
        // Records of another id are left alone; parameters before any
        // begin record are a stream that no client sends.
        return request.active || record.type != FCGI_PARAMS ? next::more : next::close;
    }
    switch (record.type) {
    case FCGI_ABORT_REQUEST:
        if (!request.params_done) {
            end_request(self.request_id, FCGI_REQUEST_COMPLETE);
            request.active = false;
            return request.keep ? next::more : next::close;
        }
        return next::more;
    case FCGI_PARAMS:
        if (request.params_done) {
            return next::more;
        }
        if (record.length == 0) {
            self.params[self.params_length] = '\0';
            if (!make_variables(self.params, self.params_length, self.variables, self.values)) {
                return next::close;
            }
            request.params_done = true;
            return next::answer;
        }
        if (self.params_length + record.length > PARAMS_CAP) {
            return next::close;
        }
        std::memcpy(self.params + self.params_length, record.content, record.length);
        self.params_length += record.length;
        return next::more;
    case FCGI_STDIN:
        // The body is read and left; its end ends a request answered.
        if (record.length == 0 && request.params_done) {
            request.active = false;
            return request.keep ? next::more : next::close;
        }
        return next::more;
    default:
        return next::more;
    }
}

// Serves one connection until it ends; true when the process is to end.
bool serve_connection()
{
    request_state request;
    self.input_used = 0;
    // The deadline counts from the accept until the first request is
    // answered, then from each begin record, or from the first bytes after
    // a kept connection's rest between requests.
    ULONGLONG deadline = GetTickCount64() + REQUEST_DEADLINE;
    bool answered_any = false;
    for (;;) {
        std::size_t at = 0;
        record_view record;
        record_status status;
        while ((status = read_record(self.input + at, self.input_used - at, &record)) == record_status::whole) {
            at += record.size;
            const bool was_active = request.active;
            const next step = take_record(record, request);
            if (!was_active && request.active) {
                deadline = GetTickCount64() + REQUEST_DEADLINE;
            }
            if (step == next::answer) {
                answered_any = true;
                answer_request();
                // The request in progress is answered; then the process ends.
                if (shutdown_requested()) {
                    return true;
                }
            }
            // A request not kept ends its connection with its reply,
            // whatever of its body is still to come.
            if (step == next::close || self.failed || (step == next::answer && !request.keep)) {
                return shutdown_requested();
            }
        }
        if (status == record_status::broken) {
            return shutdown_requested();
        }
        std::memmove(self.input, self.input + at, self.input_used - at);
        self.input_used -= at;
        if (!request.active && shutdown_requested()) {
            return true;
        }
        // Waiting for a request's parameters has a deadline; a kept
        // connection between requests, or a body after its reply, has none.
        const bool resting = answered_any && !request.active && self.input_used == 0;
        const bool waiting = request.active ? !request.params_done : !resting;
        const ULONGLONG now = GetTickCount64();
        if (waiting && now >= deadline) {
            return false;
        }
        DWORD count = 0;
        const outcome read = read_pipe(self.input + self.input_used, READ_PIECE, &count,
                                       waiting ? static_cast<DWORD>(deadline - now) : INFINITE, !request.active);
        if (read == outcome::stopped) {
            return true;
        }
        if (read != outcome::done) {
            return false;
        }
        if (resting) {
            deadline = GetTickCount64() + REQUEST_DEADLINE;
        }
        self.input_used += count;
    }
}

// Takes the next connection of the pipe; false when the process is to end.
bool accept_connection()
{
    if (self.mutex != nullptr) {
        HANDLE events[2] = {self.mutex, self.shutdown};
        const DWORD waited = WaitForMultipleObjects(self.shutdown != nullptr ? 2 : 1, events, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
            return false;
        }
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = self.done;
    DWORD count = 0;
    const BOOL started = ConnectNamedPipe(self.pipe, &overlapped);
    const bool connected = (!started && GetLastError() == ERROR_PIPE_CONNECTED)
                           || finish(overlapped, started, &count, INFINITE, true) == outcome::done;
    if (self.mutex != nullptr) {
        ReleaseMutex(self.mutex);
    }
    return connected;
}

// Ends the connection once its peer has read what was sent: a named pipe
// drops unread bytes when the server end disconnects. A reader that takes
// nothing has the write deadline.
DWORD WINAPI flush_pipe(void*)
{
    FlushFileBuffers(self.pipe);
    return 0;
}

void close_connection()
{
    HANDLE flusher = CreateThread(nullptr, 0, flush_pipe, nullptr, 0, nullptr);
    if (flusher != nullptr) {
        if (WaitForSingleObject(flusher, WRITE_DEADLINE) == WAIT_TIMEOUT) {
            CancelSynchronousIo(flusher);
        }
        WaitForSingleObject(flusher, INFINITE);
        CloseHandle(flusher);
    }
    DisconnectNamedPipe(self.pipe);
}

// A handle the web server passes in the environment variable `name` as its
// decimal value; null when it is not set.
HANDLE handle_from(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(value, nullptr, 10)));
}

} // namespace

bool standard_input_is_fastcgi_pipe()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const auto invalid = [](HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; };
    DWORD flags = 0;
    return !invalid(input) && GetFileType(input) == FILE_TYPE_PIPE
           && GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) && (flags & PIPE_SERVER_END) != 0
           && invalid(GetStdHandle(STD_OUTPUT_HANDLE)) && invalid(GetStdHandle(STD_ERROR_HANDLE));
}

int serve_fastcgi_pipe(int argc, char** argv)
{
    self.pipe = GetStdHandle(STD_INPUT_HANDLE);
    self.shutdown = handle_from("_FCGI_SHUTDOWN_EVENT_");
    self.mutex = handle_from("_FCGI_MUTEX_");
    self.argc = argc;
    self.argv = argv;
    self.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    self.input = static_cast<unsigned char*>(std::malloc(FCGI_MAX_RECORD_LEN + READ_PIECE));
    self.params = static_cast<char*>(std::malloc(PARAMS_CAP + 1));
    if (self.done == nullptr || self.input == nullptr || self.params == nullptr || !open_staged(self.output)
        || !open_staged(self.errors)) {
        return 1;
    }
    while (!shutdown_requested() && accept_connection()) {
        const bool stop = serve_connection();
        close_connection();
        if (stop) {
            break;
        }
    }
    return shutdown_requested() ? 0 : 1;
}
