// The FastCGI responder on Windows. IIS and mod_fcgid start it with the
// server end of a named pipe as standard input and no standard output or
// error; one client at a time connects to the pipe, and each connection
// carries one request at a time. The records are read and made by the same
// record layer as on Linux, and each request is answered by the same
// request handling as the CGI program's.
#include "pipe_responder.h"

#include "../dispatch/dispatch.h"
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

// The deadlines of records.h, as the pipe keeps them: a connection has
// REQUEST_DEADLINE from its accept, or from its request's begin record, to
// the end of the request's parameters, and a body that goes on after its
// reply as long from its last bytes; a write may wait WRITE_DEADLINE (the
// progress deadline) for a reader that takes nothing; a connection that is
// not kept is closed as long after its reply at the latest, while its peer
// reads the rest.
constexpr auto PIPE_REQUEST_DEADLINE = static_cast<ULONGLONG>(REQUEST_DEADLINE);
constexpr auto WRITE_DEADLINE = static_cast<ULONGLONG>(PROGRESS_DEADLINE);

// One client at a time connects to the named pipe, with one request at a
// time: what FCGI_GET_VALUES answers.
constexpr known_values PIPE_VALUES = {
    {FCGI_MAX_CONNS, "1"},
    {FCGI_MAX_REQS, "1"},
    {FCGI_MPXS_CONNS, "0"},
};
static_assert(names_known_values(PIPE_VALUES), "the answer names each known value in its order");
constexpr std::size_t PIPE_MANAGEMENT_ANSWER_SIZE = management_answer_size(PIPE_VALUES);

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

// How a call on the pipe ended.
enum class outcome { done, failed, stopped };

// A pipe made without FILE_FLAG_OVERLAPPED (as mod_fcgid and mod_fastcgi
// make theirs) completes ConnectNamedPipe, ReadFile, WriteFile and
// FlushFileBuffers inside the call, however long the peer takes, even when
// it is given an OVERLAPPED. So every call on the pipe is watched by a guard
// thread, one way for both kinds of pipe: once the call's deadline passes,
// or the shutdown event is set while the call may be stopped, the guard
// cancels it (CancelSynchronousIo for a call that blocks, CancelIoEx for one
// pending on an overlapped pipe) and the call fails. Waiting on the event
// from another thread alone would leave the blocked call, and with it the
// pipe, held; cancelling is what frees the handle.
struct pipe_guard {
    CRITICAL_SECTION lock;
    // Set when the guard must look at the watched call again before the
    // time it sleeps to.
    HANDLE changed = nullptr;
    // The responder's own thread, whose calls are cancelled.
    HANDLE worker = nullptr;
    // The call being watched, if any: when it is due (NO_DEADLINE for
    // never), whether the shutdown event stops it, and why it was
    // cancelled (outcome::done while it is not).
    bool watching = false;
    ULONGLONG due = 0;
    bool stoppable = false;
    outcome cancelled = outcome::done;
    // The time the guard sleeps to; NO_DEADLINE while it waits for a
    // change or the event alone.
    ULONGLONG wakes = 0;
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
    pipe_guard guard;
    int argc = 0;
    char** argv = nullptr;
    staged_stream output;
    staged_stream errors;
    // The connection's writes failed (its reader left, or took nothing for
    // the write deadline): the rest of its output is dropped and it ends
    // without waiting for its peer to read. Cleared for each connection.
    bool failed = false;
    // The reply in progress was cut: what was sent stays sent, and the
    // connection ends without the request's end records, so the web server
    // sees the reply short, never complete. Cleared for each connection.
    bool cut = false;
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

constexpr ULONGLONG NO_DEADLINE = ~ULONGLONG{0};

bool shutdown_requested(const pipe_responder& self)
{
    return self.shutdown != nullptr && WaitForSingleObject(self.shutdown, 0) == WAIT_OBJECT_0;
}

DWORD WINAPI run_guard(void* context)
{
    pipe_responder& self = *static_cast<pipe_responder*>(context);
    pipe_guard& guard = self.guard;
    // The shutdown event stays set once set, so the guard waits on it only
    // until it has seen it.
    bool event_set = false;
    for (;;) {
        EnterCriticalSection(&guard.lock);
        const ULONGLONG now = GetTickCount64();
        const bool stopping = event_set && guard.stoppable;
        if (guard.watching && (now >= guard.due || stopping)) {
            guard.cancelled = now >= guard.due ? outcome::failed : outcome::stopped;
            // A call armed but not yet begun has nothing to cancel: the
            // guard tries again until the call has ended.
            CancelSynchronousIo(guard.worker);
            CancelIoEx(self.pipe, nullptr);
            LeaveCriticalSection(&guard.lock);
            Sleep(1);
            continue;
        }
        guard.wakes = guard.watching ? guard.due : NO_DEADLINE;
        const ULONGLONG wakes = guard.wakes;
        LeaveCriticalSection(&guard.lock);
        HANDLE events[2] = {guard.changed, self.shutdown};
        const DWORD timeout = wakes == NO_DEADLINE ? INFINITE : static_cast<DWORD>(wakes - now);
        const DWORD count = self.shutdown == nullptr || event_set ? 1 : 2;
        if (WaitForMultipleObjects(count, events, FALSE, timeout) == WAIT_OBJECT_0 + 1) {
            event_set = true;
        }
    }
}

// Arms the guard for the next call on the pipe: it fails at `due`, and is
// stopped by the shutdown event where `stoppable`. Returns outcome::stopped,
// with nothing armed, when the event is set already; it is looked at after
// arming, so that an event set in between still stops the call.
outcome watch(pipe_responder& self, ULONGLONG due, bool stoppable)
{
    pipe_guard& guard = self.guard;
    EnterCriticalSection(&guard.lock);
    guard.watching = true;
    guard.due = due;
    guard.stoppable = stoppable;
    guard.cancelled = outcome::done;
    // The guard is woken only when it sleeps past the new due time: calls
    // that follow one another with the same 30 s ahead cost no switch.
    const bool wake = due < guard.wakes;
    LeaveCriticalSection(&guard.lock);
    if (wake) {
        SetEvent(guard.changed);
    }
    if (stoppable && shutdown_requested(self)) {
        EnterCriticalSection(&guard.lock);
        guard.watching = false;
        LeaveCriticalSection(&guard.lock);
        return outcome::stopped;
    }
    return outcome::done;
}

// Disarms the guard once the call has ended; why the guard cancelled it,
// or outcome::done when it did not.
outcome unwatch(pipe_responder& self)
{
    pipe_guard& guard = self.guard;
    EnterCriticalSection(&guard.lock);
    guard.watching = false;
    const outcome cancelled = guard.cancelled;
    LeaveCriticalSection(&guard.lock);
    return cancelled;
}

// Ends an operation that `started` began on the pipe under the guard:
// waits for it where it is pending on an overlapped pipe (the guard cancels
// it at its time), and says how it ended. A call that succeeded counts as
// done even when the guard came too late to cancel it.
outcome finish(pipe_responder& self, OVERLAPPED& overlapped, BOOL started, DWORD* count)
{
    const bool pending = !started && GetLastError() == ERROR_IO_PENDING;
    const bool ended = started || pending ? GetOverlappedResult(self.pipe, &overlapped, count, TRUE) != FALSE : false;
    const outcome cancelled = unwatch(self);
    if (ended) {
        return outcome::done;
    }
    return cancelled == outcome::stopped ? outcome::stopped : outcome::failed;
}

outcome read_pipe(pipe_responder& self, void* buffer, std::size_t size, DWORD* count, ULONGLONG due, bool stoppable)
{
    if (watch(self, due, stoppable) == outcome::stopped) {
        return outcome::stopped;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = self.done;
    const BOOL started = ReadFile(self.pipe, buffer, static_cast<DWORD>(size), nullptr, &overlapped);
    const outcome result = finish(self, overlapped, started, count);
    return result == outcome::done && *count == 0 ? outcome::failed : result;
}

bool write_pipe(pipe_responder& self, const void* data, std::size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0 && !self.failed) {
        watch(self, GetTickCount64() + WRITE_DEADLINE, false);
        OVERLAPPED overlapped{};
        overlapped.hEvent = self.done;
        DWORD count = 0;
        const BOOL started = WriteFile(self.pipe, at, static_cast<DWORD>(size), nullptr, &overlapped);
        if (finish(self, overlapped, started, &count) != outcome::done || count == 0) {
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
void send_piece(pipe_responder& self, unsigned char type, std::size_t count)
{
    const FCGI_Header header = make_header(type, self.request_id, count);
    std::memcpy(self.record, &header, sizeof header);
    write_pipe(self, self.record, FCGI_HEADER_LEN + count);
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
void send_staged(pipe_responder& self, staged_stream& staged, unsigned char type)
{
    std::fflush(staged.stream);
    const long long end = _ftelli64(staged.stream);
    while (staged.sent < end && !self.failed && !self.cut) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(staged.sent);
        at.OffsetHigh = static_cast<DWORD>(staged.sent >> 32);
        const long long left = end - staged.sent;
        DWORD count = 0;
        if (!ReadFile(staged.file, self.record + FCGI_HEADER_LEN,
                      static_cast<DWORD>(left < static_cast<long long>(RECORD_CONTENT) ? left : RECORD_CONTENT), &count,
                      &at)
            || count == 0) {
            self.cut = true;
            break;
        }
        send_piece(self, type, count);
        staged.sent += count;
    }
    if (type == FCGI_STDERR && end > 0) {
        self.used_stderr = true;
    }
}

// The request handling's hand-over of a large span's rest: what the reply
// holds so far leaves first, then the rest straight from the document, a
// piece at a time. The document is closed here. A span that stops short at
// the end of the document is whole, as it is when read at once; a read that
// fails cuts the reply, as the Linux responder cuts it.
void hand_over_to_pipe(void* context, int fd, long long offset, std::size_t length)
{
    pipe_responder& self = *static_cast<pipe_responder*>(context);
    send_staged(self, self.output, FCGI_STDOUT);
    char* piece = reinterpret_cast<char*>(self.record) + FCGI_HEADER_LEN;
    while (length > 0 && !self.failed && !self.cut) {
        const std::size_t wanted = length < RECORD_CONTENT ? length : RECORD_CONTENT;
        const long long count = read_document_at(fd, piece, wanted, offset);
        if (count < 0) {
            self.cut = true;
        }
        if (count <= 0) {
            break;
        }
        send_piece(self, FCGI_STDOUT, static_cast<std::size_t>(count));
        offset += count;
        length -= static_cast<std::size_t>(count);
    }
    close_document(fd);
}

// Answers the request whose parameters are complete: the reply, then its
// end, unless the reply was cut.
void answer_request(pipe_responder& self)
{
    self.used_stderr = false;
    staged_stream* streams[] = {&self.output, &self.errors};
    for (staged_stream* staged : streams) {
        std::fseek(staged->stream, 0, SEEK_SET);
        staged->sent = 0;
    }
    cgi_request request = start_request(self.output.stream, self.errors.stream, self.variables, self.argc, self.argv);
    request.variable_values = self.values;
    request.span_hand_over = hand_over_to_pipe;
    request.span_hand_over_context = &self;
    const int status = serve_persistent_request(request);
    send_staged(self, self.output, FCGI_STDOUT);
    send_staged(self, self.errors, FCGI_STDERR);
    if (!self.cut) {
        unsigned char end[REQUEST_END_SIZE];
        write_pipe(self, end, make_request_end(end, self.request_id, status, self.used_stderr));
    }
}

void write_end_record(pipe_responder& self, unsigned id, unsigned char protocol_status)
{
    const FCGI_EndRequestRecord end = make_end_record(id, 0, protocol_status);
    write_pipe(self, &end, sizeof end);
}

// What a connection does next, after a record.
enum class next { more, answer, close };

struct pipe_request {
    bool active = false;
    bool keep = false;
    bool params_done = false;
    bool body_ended = false;
};

// Takes one whole record of the connection.
next take_pipe_record(pipe_responder& self, const record_view& record, pipe_request& request)
{
    if (record.request_id == FCGI_NULL_REQUEST_ID) {
        unsigned char answer[PIPE_MANAGEMENT_ANSWER_SIZE];
        const std::size_t size = answer_management(PIPE_VALUES, record, answer);
        if (size == 0) {
            return next::close;
        }
        write_pipe(self, answer, size);
        return next::more;
    }
    if (record.type == FCGI_BEGIN_REQUEST) {
        begin_body body;
        if (!read_begin_body(record, &body)) {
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
            write_end_record(self, record.request_id, FCGI_CANT_MPX_CONN);
            return next::more;
        }
        const bool keep = body.keep;
        if (body.role != FCGI_RESPONDER) {
            write_end_record(self, record.request_id, FCGI_UNKNOWN_ROLE);
            return keep ? next::more : next::close;
        }
        request = {true, keep, false, false};
        self.request_id = record.request_id;
        self.params_length = 0;
        return next::more;
    }
    if (!request.active || record.request_id != self.request_id) {
        // Records of another id are left alone; parameters before any
        // begin record are a stream that no client sends.
        return request.active || record.type != FCGI_PARAMS ? next::more : next::close;
    }
    // A request's parameters are answered as soon as they end, so from
    // then on its answer has begun.
    switch (read_request_record(record, request.params_done, request.params_done)) {
    case request_record::abort:
        write_end_record(self, self.request_id, FCGI_REQUEST_COMPLETE);
        request.active = false;
        return request.keep ? next::more : next::close;
    case request_record::params:
        if (!params_fit(self.params_length, record.length)) {
            return next::close;
        }
        std::memcpy(self.params + self.params_length, record.content, record.length);
        self.params_length += record.length;
        return next::more;
    case request_record::params_end:
        if (!make_variables(self.params, self.params_length, self.variables, self.values)) {
            return next::close;
        }
        request.params_done = true;
        return next::answer;
    case request_record::body_end:
        // The body is read and left; its end ends a request answered, and a
        // request whose body ended first ends with its answer.
        if (!request.params_done) {
            request.body_ended = true;
            return next::more;
        }
        request.active = false;
        return request.keep ? next::more : next::close;
    case request_record::none:
        return next::more;
    }
    return next::more;
}

// Serves one connection until it ends; true when the process is to end.
bool serve_pipe_connection(pipe_responder& self)
{
    pipe_request request;
    self.input_used = 0;
    self.failed = false;
    self.cut = false;
    // Every state but a kept connection's rest between requests has a
    // deadline. A record, or a request's parameters, is due 30 s after the
    // accept, the request's begin record, the last reply, or the first
    // bytes after a rest; a body that goes on after its reply is closed 30 s
    // after its last bytes.
    ULONGLONG since = GetTickCount64();
    bool answered_any = false;
    for (;;) {
        std::size_t at = 0;
        record_view record;
        record_status status;
        while ((status = read_record(self.input + at, self.input_used - at, &record)) == record_status::whole) {
            at += record.size;
            const bool was_active = request.active;
            const next step = take_pipe_record(self, record, request);
            if (!was_active && request.active) {
                since = GetTickCount64();
            }
            if (step == next::answer) {
                answered_any = true;
                answer_request(self);
                since = GetTickCount64();
                // Its body ended before its parameters: the answer ends it.
                if (request.body_ended) {
                    request.active = false;
                }
                // The request in progress is answered; then the process ends.
                if (shutdown_requested(self)) {
                    return true;
                }
            }
            // A request not kept ends its connection with its reply,
            // whatever of its body is still to come.
            if (step == next::close || self.failed || self.cut || (step == next::answer && !request.keep)) {
                return shutdown_requested(self);
            }
        }
        if (status == record_status::broken) {
            return shutdown_requested(self);
        }
        std::memmove(self.input, self.input + at, self.input_used - at);
        self.input_used -= at;
        const bool resting = answered_any && !request.active && self.input_used == 0;
        const bool body = request.active && request.params_done;
        // The shutdown event waits only for a request whose parameters are
        // still coming; a body after its reply, or a rest, is not waited for.
        const bool stoppable = !request.active || body;
        DWORD count = 0;
        const outcome read = read_pipe(self, self.input + self.input_used, READ_PIECE, &count,
                                       resting ? NO_DEADLINE : since + PIPE_REQUEST_DEADLINE, stoppable);
        if (read == outcome::stopped) {
            return true;
        }
        if (read != outcome::done) {
            return false;
        }
        if (resting || body) {
            since = GetTickCount64();
        }
        self.input_used += count;
    }
}

// Takes the next connection of the pipe; false when the process is to end.
bool accept_connection(pipe_responder& self)
{
    if (self.mutex != nullptr) {
        HANDLE events[2] = {self.mutex, self.shutdown};
        const DWORD waited = WaitForMultipleObjects(self.shutdown != nullptr ? 2 : 1, events, FALSE, INFINITE);
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED_0) {
            return false;
        }
    }
    bool connected = false;
    if (watch(self, NO_DEADLINE, true) == outcome::done) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = self.done;
        DWORD count = 0;
        const BOOL started = ConnectNamedPipe(self.pipe, &overlapped);
        if (!started && GetLastError() == ERROR_PIPE_CONNECTED) {
            unwatch(self);
            connected = true;
        } else {
            connected = finish(self, overlapped, started, &count) == outcome::done;
        }
    }
    if (self.mutex != nullptr) {
        ReleaseMutex(self.mutex);
    }
    return connected;
}

// Ends the connection. A named pipe drops unread bytes when the server end
// disconnects, so what was sent is first left for the peer to read, for at
// most the write deadline; a connection whose writes failed has no reader
// to wait for.
void close_pipe_connection(pipe_responder& self)
{
    if (!self.failed) {
        watch(self, GetTickCount64() + WRITE_DEADLINE, false);
        FlushFileBuffers(self.pipe);
        unwatch(self);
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

bool start_guard(pipe_responder& self)
{
    pipe_guard& guard = self.guard;
    InitializeCriticalSection(&guard.lock);
    guard.changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE process = GetCurrentProcess();
    return guard.changed != nullptr
           && DuplicateHandle(process, GetCurrentThread(), process, &guard.worker, 0, FALSE, DUPLICATE_SAME_ACCESS)
           && CreateThread(nullptr, 0, run_guard, &self, 0, nullptr) != nullptr;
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
    // One for the process, which the guard thread reads for as long as the
    // process runs: too large for the stack.
    static pipe_responder self;
    self.pipe = GetStdHandle(STD_INPUT_HANDLE);
    self.shutdown = handle_from("_FCGI_SHUTDOWN_EVENT_");
    self.mutex = handle_from("_FCGI_MUTEX_");
    self.argc = argc;
    self.argv = argv;
    self.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    self.input = static_cast<unsigned char*>(std::malloc(FCGI_MAX_RECORD_LEN + READ_PIECE));
    self.params = static_cast<char*>(std::malloc(PARAMS_CAP + 1));
    if (self.done == nullptr || self.input == nullptr || self.params == nullptr || !open_staged(self.output)
        || !open_staged(self.errors) || !start_guard(self)) {
        return 1;
    }
    while (!shutdown_requested(self) && accept_connection(self)) {
        const bool stop = serve_pipe_connection(self);
        close_pipe_connection(self);
        if (stop) {
            break;
        }
    }
    return shutdown_requested(self) ? 0 : 1;
}
