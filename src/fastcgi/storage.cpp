// The storage workers: a queue of tasks under one lock, workers started as
// the calls need them, and an eventfd that tells the loop when tasks are done.
#include "storage.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A worker's stack: its calls are a few system calls deep.
constexpr std::size_t WORKER_STACK_SIZE = std::size_t{256} << 10;

// All of it is the process's, for as long as the process lives: workers may
// still be waiting in a call on storage that never answers when it exits,
// so nothing here is ever destroyed.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_came = PTHREAD_COND_INITIALIZER;
// Under the lock: the tasks waiting for a worker, oldest first, and those
// done, for the loop.
storage_task* queue_head = nullptr;
storage_task* queue_tail = nullptr;
std::size_t queued = 0;
storage_task* done_head = nullptr;
std::size_t workers = 0;
std::size_t idle_workers = 0;
bool start_failure_reported = false;
std::size_t worker_limit = DEFAULT_STORAGE_THREADS;
int event_fd = -1;
// The loop's alone.
storage_task* free_tasks = nullptr;

void signal_loop()
{
    const std::uint64_t one = 1;
    // A full counter still reads as readable.
    (void)!write(event_fd, &one, sizeof one);
}

// Under the lock: the task joins those done.
void finish(storage_task& task)
{
    const bool first = done_head == nullptr;
    task.next = done_head;
    done_head = &task;
    if (first) {
        signal_loop();
    }
}

bool start_worker();

// Under the lock: the task joins the queue, and a worker is woken or
// started for it. False where there is no worker at all.
bool enqueue(storage_task& task)
{
    task.next = nullptr;
    if (queue_tail != nullptr) {
        queue_tail->next = &task;
    } else {
        queue_head = &task;
    }
    queue_tail = &task;
    ++queued;
    if (idle_workers >= queued || (workers < worker_limit && start_worker())) {
        pthread_cond_signal(&work_came);
        return true;
    }
    // Every worker is busy: the task waits in the queue for the first one
    // free.
    return workers > 0;
}

// What a worker does once an open has returned: the read chained to it, on
// the document it opened, and the open's companion submitted with a
// descriptor of its own; neither where the open failed.
void follow_open(storage_task& task)
{
    storage_plan& plan = task.plan;
    const int fd = plan.wanted.value >= 0 ? static_cast<int>(plan.wanted.value) : -1;
    if (storage_task* companion = task.starts) {
        task.starts = nullptr;
        const int copy = fd >= 0 ? dup(fd) : -1;
        pthread_mutex_lock(&lock);
        // Where no worker can make it, the companion's read is left to the
        // request's next run.
        if (copy >= 0 && workers > 0) {
            companion->plan.wanted_fd = copy;
            companion->closes_fd = copy;
            (void)enqueue(*companion);
        } else {
            if (copy >= 0) {
                close(copy);
            }
            companion->plan.wanted.call = storage_call::none;
            finish(*companion);
        }
        pthread_mutex_unlock(&lock);
    }
    if (fd >= 0 && plan.chained.call != storage_call::none) {
        make_storage_call(plan.chained, nullptr, fd);
    } else {
        plan.chained.call = storage_call::none;
    }
}

// The task's call, and what follows an open.
void make_task_call(storage_task& task)
{
    make_storage_call(task.plan.wanted, task.path, task.plan.wanted_fd);
    if (task.plan.wanted.call == storage_call::open) {
        follow_open(task);
    }
}

void* run_worker(void*)
{
    // By this name an administrator tells the workers apart (top -H, ps -L).
    prctl(PR_SET_NAME, "folia-storage", 0, 0, 0);
    pthread_mutex_lock(&lock);
    for (;;) {
        while (queue_head == nullptr) {
            ++idle_workers;
            pthread_cond_wait(&work_came, &lock);
            --idle_workers;
        }
        storage_task& task = *queue_head;
        queue_head = task.next;
        queue_tail = queue_head == nullptr ? nullptr : queue_tail;
        --queued;
        pthread_mutex_unlock(&lock);
        make_task_call(task);
        pthread_mutex_lock(&lock);
        finish(task);
    }
}

// Under the lock: one more worker. False when none can be started; the
// first failure is reported.
bool start_worker()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    // A worker takes no signal: the loop reads them from its descriptor.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_worker, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);

    if (error != 0) {
        if (!start_failure_reported) {
            std::fprintf(stderr, "folia.cgi: FastCGI storage: no new thread, %zu working: Error %d (%s)\n", workers,
                         error, std::strerror(error));
            start_failure_reported = true;
        }
        return false;
    }
    ++workers;
    return true;
}

} // namespace

bool open_storage(std::size_t threads)
{
    pthread_mutex_lock(&lock);
    worker_limit = threads;
    if (event_fd < 0) {
        event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    const bool opened = event_fd >= 0;
    pthread_mutex_unlock(&lock);
    return opened;
}

void close_storage()
{
    // Calls from memory take microseconds; one on storage that has stopped
    // answering is left to itself.
    constexpr int TRIES = 100;
    constexpr useconds_t TRY_PAUSE = 1000;
    for (int tried = 0; tried < TRIES; ++tried) {
        pthread_mutex_lock(&lock);
        const bool busy = queue_head != nullptr || idle_workers < workers;
        pthread_mutex_unlock(&lock);
        if (!busy) {
            break;
        }
        usleep(TRY_PAUSE);
    }
    for (storage_task* task = take_done_tasks(); task != nullptr;) {
        storage_task* next = task->next;
        release_task(*task);
        task = next;
    }
    pthread_mutex_lock(&lock);
    const bool busy = queue_head != nullptr || idle_workers < workers;
    if (!busy && event_fd >= 0) {
        close(event_fd);
        event_fd = -1;
    }
    pthread_mutex_unlock(&lock);
}

int storage_event()
{
    return event_fd;
}

storage_task* acquire_task(connection& slot, request& owner)
{
    storage_task* task = free_tasks;
    if (task != nullptr) {
        free_tasks = task->next;
    } else {
        // malloc rather than new: the C++ allocator would bring its start-up
        // work into every CGI run of the program.
        void* memory = std::malloc(sizeof(storage_task));
        if (memory == nullptr) {
            return nullptr;
        }
        task = new (memory) storage_task;
    }
    *task = storage_task{};
    task->slot = &slot;
    task->owner = &owner;
    return task;
}

void submit_task(storage_task& task)
{
    const char* path = task.plan.wanted_path;
    std::free(task.path);
    task.path = nullptr;
    if (path != nullptr) {
        const std::size_t length = task.plan.wanted_path_length;
        task.path = static_cast<char*>(std::malloc(length + 1));
        if (task.path != nullptr) {
            std::memcpy(task.path, path, length);
            task.path[length] = '\0';
        }
    }
    task.plan.wanted_path = nullptr;
    task.running = true;
    pthread_mutex_lock(&lock);
    if (path != nullptr && task.path == nullptr) {
        // No memory for the path: the call fails as an open would.
        task.plan.wanted.value = -1;
        task.plan.wanted.error = ENOMEM;
        finish(task);
        pthread_mutex_unlock(&lock);
        return;
    }
    if (enqueue(task)) {
        pthread_mutex_unlock(&lock);
        return;
    }
    // No worker at all: the call is made here, and waits.
    queue_head = nullptr;
    queue_tail = nullptr;
    queued = 0;
    pthread_mutex_unlock(&lock);
    make_task_call(task);
    pthread_mutex_lock(&lock);
    finish(task);
    pthread_mutex_unlock(&lock);
}

storage_task* take_done_tasks()
{
    std::uint64_t count = 0;
    (void)!read(event_fd, &count, sizeof count);
    pthread_mutex_lock(&lock);
    storage_task* done = done_head;
    done_head = nullptr;
    pthread_mutex_unlock(&lock);
    for (storage_task* task = done; task != nullptr; task = task->next) {
        task->running = false;
    }
    return done;
}

void release_task(storage_task& task)
{
    // An open taken off the queue before a worker made it leaves the
    // companion it would have submitted.
    if (task.starts != nullptr) {
        release_task(*task.starts);
    }
    clear_storage_plan(task.plan);
    if (task.closes_fd >= 0) {
        close(task.closes_fd);
    }
    std::free(task.path);
    task = storage_task{};
    task.next = free_tasks;
    free_tasks = &task;
}

bool abandon_task(storage_task& task, int fd_in_use)
{
    task.slot = nullptr;
    task.owner = nullptr;
    if (task.running) {
        // One still in the queue leaves it: nobody waits for its call.
        pthread_mutex_lock(&lock);
        storage_task* before = nullptr;
        storage_task* at = queue_head;
        while (at != nullptr && at != &task) {
            before = at;
            at = at->next;
        }
        if (at != nullptr) {
            (before != nullptr ? before->next : queue_head) = task.next;
            if (queue_tail == &task) {
                queue_tail = before;
            }
            --queued;
            task.running = false;
        }
        pthread_mutex_unlock(&lock);
    }
    if (task.running) {
        if (fd_in_use >= 0) {
            task.closes_fd = fd_in_use;
        }
        return true;
    }
    release_task(task);
    return false;
}
