// The request's calls on documents: made here where the request has no
// plan; else taken from its plan, made at once, or waited for (request.h,
// storage_plan).
#include "../platform/platform.h"
#include "request.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The answer a worker made for the call, or null.
storage_answer* find_made(storage_plan& plan, storage_call call, long long offset, std::size_t count)
{
    for (std::size_t i = 0; i < plan.made_count; ++i) {
        storage_answer& made = plan.made[i];
        if (made.call == call && made.offset == offset && made.count == count) {
            return &made;
        }
    }
    return nullptr;
}

// Ends the request to wait for `call`. The open document stays with the plan
// for the next run, as the answer of its open, and the request's variables
// are left as they came, for the next run to read them again.
[[noreturn]] void wait_for_storage(cgi_request& request, storage_call call, const char* path, int fd, long long offset,
                                   std::size_t count)
{
    storage_plan& plan = *request.storage;
    if (request.document_fd >= 0) {
        if (find_made(plan, storage_call::open, 0, 0) == nullptr) {
            storage_answer& opened = plan.made[plan.made_count++];
            opened = storage_answer{};
            opened.call = storage_call::open;
            opened.value = request.document_fd;
        }
        plan.holds_document = true;
        request.document_fd = -1;
    }
    plan.wanted = storage_answer{};
    plan.wanted.call = call;
    plan.wanted.offset = offset;
    plan.wanted.count = count;
    // The reads expected next: after an open, the first is chained to it
    // and the second made beside it; after another read, the second beside
    // it. Each where it is not made yet and the plan has room for it.
    const auto unmade = [&plan](const storage_answer& expected, long long at, std::size_t length) {
        return expected.call == storage_call::read_start && (expected.offset != at || expected.count != length)
               && find_made(plan, expected.call, expected.offset, expected.count) == nullptr;
    };
    plan.chained = storage_answer{};
    plan.also = storage_answer{};
    if (plan.made_count + 4 <= PLANNED_CALLS) {
        if (call == storage_call::open && unmade(plan.expected_first, -1, 0)) {
            plan.chained.call = plan.expected_first.call;
            plan.chained.offset = plan.expected_first.offset;
            plan.chained.count = plan.expected_first.count;
        }
        if ((call == storage_call::open || call == storage_call::read_start) && unmade(plan.expected, offset, count)
            && unmade(plan.expected, plan.chained.offset, plan.chained.count)) {
            plan.also.call = plan.expected.call;
            plan.also.offset = plan.expected.offset;
            plan.also.count = plan.expected.count;
        }
    }
    plan.expected_first = storage_answer{};
    plan.expected = storage_answer{};
    plan.wanted_path = path;
    plan.wanted_path_length = path != nullptr ? std::strlen(path) : 0;
    plan.wanted_fd = fd;
    if (request.request_suffix != nullptr) {
        const_cast<char*>(request.request_suffix)[-1] = ';';
    }
    end_request(request, WAITS_FOR_STORAGE);
}

// Whether the plan has room for one more answer. A request that makes more
// calls than that (storage that keeps giving short reads) makes the rest
// here, waiting.
bool may_wait(const cgi_request& request)
{
    // One place stays free for the open that wait_for_storage may record.
    return request.storage->made_count + 2 <= PLANNED_CALLS;
}

// A read's answer as the call gives it: bytes copied out, or errno set.
long long take_read(const storage_answer& made, void* buffer, bool* in_seek)
{
    if (made.value < 0) {
        errno = made.error;
        if (in_seek != nullptr) {
            *in_seek = made.in_seek;
        }
        return -1;
    }
    std::memcpy(buffer, made.data, static_cast<std::size_t>(made.value));
    return made.value;
}

} // namespace

long long read_document_from(int fd, void* buffer, std::size_t count, long long offset, bool at_once, bool* in_seek)
{
    // One positioned read serves every read that finds bytes. One that
    // finds none is made again as a seek and a read, with errno as it was:
    // a failure is then named after the call that fails, so that an offset
    // the file cannot take (a negative one, or one past the largest file)
    // and a named pipe fail in the seek.
    *in_seek = false;
    const int saved_errno = errno;
    long long delivered =
        at_once ? read_document_at_once(fd, buffer, count, offset) : read_document_at(fd, buffer, count, offset);
    if (delivered > 0 || delivered == STORAGE_WOULD_WAIT) {
        return delivered;
    }
    errno = saved_errno;
    // A failed seek's -1 equals an offset of -1, so it is tested apart.
    const long long position = seek_document(fd, offset);
    if (position < 0 || position != offset) {
        *in_seek = true;
        return -1;
    }
    return at_once ? read_document_once(fd, buffer, count) : read_document(fd, buffer, count);
}

namespace {

// An open with a plan: its answer, made at once, or waited for.
[[gnu::noinline]] int open_planned_document(cgi_request& request, const char* path)
{
    storage_plan& plan = *request.storage;
    if (const storage_answer* made = find_made(plan, storage_call::open, 0, 0)) {
        if (made->value < 0) {
            errno = made->error;
            return -1;
        }
        request.document_fd = static_cast<int>(made->value);
        plan.holds_document = false;
        return request.document_fd;
    }
    // A first run has just tried it at once (open_request_document).
    const int fd = plan.made_count == 0 ? static_cast<int>(STORAGE_WOULD_WAIT) : open_document_at_once(path);
    if (fd == STORAGE_WOULD_WAIT) {
        wait_for_storage(request, storage_call::open, path, -1, 0, 0);
    }
    request.document_fd = fd;
    return fd;
}

} // namespace

long long start_planned_read(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset,
                             bool* in_seek)
{
    if (request.storage == nullptr || !may_wait(request)) {
        return read_document_from(fd, buffer, count, offset, false, in_seek);
    }
    storage_plan& plan = *request.storage;
    if (const storage_answer* made = find_made(plan, storage_call::read_start, offset, count)) {
        *in_seek = false;
        return take_read(*made, buffer, in_seek);
    }
    const long long delivered = read_document_from(fd, buffer, count, offset, true, in_seek);
    if (delivered == STORAGE_WOULD_WAIT) {
        wait_for_storage(request, storage_call::read_start, nullptr, fd, offset, count);
    }
    return delivered;
}

int open_request_document(cgi_request& request, const char* path)
{
    storage_plan* plan = request.storage;
    if (plan == nullptr) {
        request.document_fd = open_document(path);
        return request.document_fd;
    }
    // A first run whose path is known: one call.
    if (plan->made_count == 0) {
        const int fd = open_document_at_once(path);
        if (fd >= 0) {
            request.document_fd = fd;
            return fd;
        }
    }
    return open_planned_document(request, path);
}

long long continue_request_read(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset)
{
    storage_plan* plan = request.storage;
    if (plan == nullptr || !may_wait(request)) {
        return read_document_at(fd, buffer, count, offset);
    }
    if (const storage_answer* made = find_made(*plan, storage_call::read_at, offset, count)) {
        return take_read(*made, buffer, nullptr);
    }
    const long long delivered = read_document_at_once(fd, buffer, count, offset);
    if (delivered == STORAGE_WOULD_WAIT) {
        wait_for_storage(request, storage_call::read_at, nullptr, fd, offset, count);
    }
    return delivered;
}

bool query_request_file_size(cgi_request& request, const char* path, std::uint64_t* size)
{
    storage_plan* plan = request.storage;
    if (plan == nullptr) {
        return query_file_size(path, size);
    }
    if (const storage_answer* made = find_made(*plan, storage_call::size, 0, 0)) {
        if (made->value < 0) {
            errno = made->error;
            return false;
        }
        *size = static_cast<std::uint64_t>(made->value);
        return true;
    }
    if (!query_file_size_at_once(path, size)) {
        wait_for_storage(request, storage_call::size, path, -1, 0, 0);
    }
    return true;
}

void make_storage_call(storage_answer& answer, const char* path, int fd)
{
    errno = 0;
    switch (answer.call) {
    case storage_call::open:
        answer.value = open_document(path);
        break;
    case storage_call::size: {
        std::uint64_t size = 0;
        // The low 63 bits: no file is larger.
        answer.value = query_file_size(path, &size) ? static_cast<long long>(size & INT64_MAX) : -1;
        break;
    }
    case storage_call::read_start:
    case storage_call::read_at:
    case storage_call::piece:
        // So that the next read of a file system in memory is made at once.
        learn_file_system(fd);
        // One byte at least, so that a read of nothing has memory too.
        answer.data = static_cast<char*>(std::malloc(answer.count > 0 ? answer.count : 1));
        if (answer.data == nullptr) {
            answer.value = -1;
            answer.error = ENOMEM;
            return;
        }
        answer.value = answer.call == storage_call::read_start
                           ? read_document_from(fd, answer.data, answer.count, answer.offset, false, &answer.in_seek)
                           : read_document_at(fd, answer.data, answer.count, answer.offset);
        break;
    case storage_call::none:
        return;
    }
    answer.error = answer.value < 0 ? errno : 0;
}

void keep_storage_answer(storage_plan& plan, storage_answer& answer)
{
    // A call that was not made after all (a chained read whose open failed).
    if (answer.call == storage_call::none) {
        return;
    }
    // A document a worker opened is the plan's until a run takes it.
    if (answer.call == storage_call::open && answer.value >= 0) {
        plan.holds_document = true;
    }
    if (plan.made_count < PLANNED_CALLS) {
        plan.made[plan.made_count++] = answer;
    } else {
        // No room: the request makes the call again itself.
        std::free(answer.data);
        if (answer.call == storage_call::open && answer.value >= 0) {
            close_document(static_cast<int>(answer.value));
        }
    }
    answer = storage_answer{};
}

void clear_storage_plan(storage_plan& plan)
{
    for (std::size_t i = 0; i < plan.made_count; ++i) {
        std::free(plan.made[i].data);
    }
    if (plan.holds_document) {
        const storage_answer* opened = find_made(plan, storage_call::open, 0, 0);
        if (opened != nullptr && opened->value >= 0) {
            close_document(static_cast<int>(opened->value));
        }
    }
    // An open made for a request that went before it was answered again.
    if (plan.wanted.call == storage_call::open && plan.wanted.value >= 0) {
        close_document(static_cast<int>(plan.wanted.value));
    }
    std::free(plan.wanted.data);
    std::free(plan.chained.data);
    plan = storage_plan{};
}
