// The storage workers: threads that make the calls on documents that would
// make the responder's loop wait (make_storage_call), many at once, and
// hand each task back to the loop through one descriptor of its wait. The
// loop stays the one owner of connections and requests: a worker touches
// nothing of a task but its call.
#pragma once

#include "../request/request.h"

#include <cstddef>

// Workers made at most, by default and by the setting's limit; a worker is
// started when a call finds every worker busy, and lives as long as the
// process. The calls beyond them wait in the queue, one at most for each
// request the process holds and each span it sends.
constexpr std::size_t DEFAULT_STORAGE_THREADS = 64;
constexpr std::size_t MAX_STORAGE_THREADS = 1024;

struct connection;
struct request;

// A call to make for a request, from its submission until the loop takes it
// back (the fields above `running` are the loop's alone).
struct storage_task {
    storage_plan plan;
    // Whose it is: null once its request has gone (abandon_task).
    connection* slot = nullptr;
    request* owner = nullptr;
    // A document to close once the call has returned: that of the span of
    // a request that went while its piece was read.
    int closes_fd = -1;
    // Submitted, and not yet taken back by the loop.
    bool running = false;
    // An open's companion (connection.h), which the worker submits itself
    // with a descriptor of the document of its own once the open has
    // returned, or gives back unmade where it failed; the worker's while the
    // open runs.
    storage_task* starts = nullptr;
    // The path of an open or a size, copied: the request's memory may be
    // reused while the call is made.
    char* path = nullptr;
    storage_task* next = nullptr;
};

// Makes the workers ready: at most `threads` of them, none started yet.
// False, with errno set, when the descriptor of the hand-back cannot be made.
bool open_storage(std::size_t threads);

// Closes the descriptor of the hand-back once no call is being made (a
// moment is given to those being made); the tasks done meanwhile must all
// be abandoned ones, and are released. Where a call still waits on its
// storage, the descriptor stays open for it.
void close_storage();

// The descriptor that becomes readable when tasks are done: for the loop's
// wait.
int storage_event();

// A task for `owner` of `slot`; null when memory is short.
storage_task* acquire_task(connection& slot, request& owner);

// Hands the task's wanted call to a worker. Where no worker can be started
// at all, the call is made here, and the task is done at once.
void submit_task(storage_task& task);

// The tasks done since the last call, linked by `next`; the descriptor is
// quiet again until another is done.
storage_task* take_done_tasks();

// Gives back what the task holds (its plan's answers, its document) and the
// task itself.
void release_task(storage_task& task);

// The task's request has gone. A task still making its call finishes alone
// and then closes `fd_in_use` (-1 for none), returning true; any other is
// released at once, returning false.
bool abandon_task(storage_task& task, int fd_in_use);
