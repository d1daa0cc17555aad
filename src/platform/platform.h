// The few places where hosts differ: output modes, file sharing, wide file
// sizes, broken pipes. Each function is a no-op, or the plain POSIX call,
// where the host has no such difference.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdio>

// Flushes what a reply's output stream holds in text mode and switches it to
// binary, so a byte reply's body leaves unaltered while its header keeps the
// host's line ends. Nothing to do where the stream has no text mode.
void switch_to_binary(std::FILE* stream);

// Opens `path` read-only, untranslated, and sharing read and write access with
// other processes. Returns the descriptor, or -1 with errno set.
int open_document(const char* path);

// Closes a document that open_document opened.
void close_document(int fd);

// Moves `fd` to absolute `offset`; returns the new position, or -1 with errno.
long long seek_document(int fd, long long offset);

// One read of up to `count` bytes; returns the count delivered, which may be
// short of `count` before the end of the file, 0 at the end, or -1 with errno.
long long read_document(int fd, void* buffer, std::size_t count);

// One read of up to `count` bytes at absolute `offset`, returning as
// read_document does. The file position is left alone where the host reads
// at an offset in one call; elsewhere it is a seek and a read.
long long read_document_at(int fd, void* buffer, std::size_t count, long long offset);

// The calls above that never wait for storage: each either completes as its
// plain call would, from what the kernel holds in memory (names looked up
// before, pages read before), or returns STORAGE_WOULD_WAIT, which it also
// returns for any failure and where the host cannot tell, so that the plain
// call made elsewhere gives the answer and its error; errno is not defined
// then.
constexpr long long STORAGE_WOULD_WAIT = -2;
int open_document_at_once(const char* path);
long long read_document_once(int fd, void* buffer, std::size_t count);
long long read_document_at_once(int fd, void* buffer, std::size_t count, long long offset);
// True with the size, false where it would wait.
bool query_file_size_at_once(const char* path, std::uint64_t* size);

// Whether the open document lies in memory alone (tmpfs, ramfs): its reads
// wait for no storage, though the host may not say so at once. It asks
// nothing of the document's file system: false until learn_file_system,
// made where a call may wait, has seen that file system.
bool is_in_memory(int fd);
void learn_file_system(int fd);

// The size of the file at `path`, seeing sizes past 2 GiB. False with errno set
// when the file status cannot be queried, or, once the process is confined
// (confine_reading), when `path` is a file or folder it may not open for
// reading.
bool query_file_size(const char* path, std::uint64_t* size);

// Whether the process may open `path`, whose stat gave `mode`, for reading:
// true for what is neither a regular file nor a folder, which is not
// opened; false with the open's errno.
bool may_open_for_reading(const char* path, unsigned mode);

// confine_reading calls note_reading_confined once it holds; from then on
// is_reading_confined is true.
void note_reading_confined();
bool is_reading_confined();

// Confines the process, and every thread it starts from then on, to opening
// for reading the files and folders beneath the folders that `folders` lists
// (separated by ':'): any other open fails with EACCES, whatever the file's
// own permissions, and nothing may be written, made or run anywhere. 0, or
// the errno of the step that failed: ENOSYS or EOPNOTSUPP where the host
// has no such confinement or has it disabled, EINVAL for a list that names
// no folder, and the open's error for a folder that cannot be opened.
int confine_reading(const char* folders);

// Copies the current directory into `buffer`; null when it does not fit or
// cannot be obtained.
char* current_directory(char* buffer, std::size_t size);

// One heap block of `size` bytes for a span, laid out for reading into where
// the host cares. Null when memory is short. Leaves errno as it was.
void* allocate_span_buffer(std::size_t size);

// Frees a block of allocate_span_buffer; nothing for null.
void release_span_buffer(void* block);

// True for a character that separates the segments of a file path.
bool is_path_separator(char c);

// Makes a write to a reader that has gone away fail with EPIPE, so that it is
// reported, instead of ending the process silently.
void ignore_broken_pipe();

// True when standard input is a socket that is not connected: the FastCGI
// way of starting a responder, with its listening socket as standard input.
// Leaves errno as it was. False where the host has no such start.
bool standard_input_is_listening_socket();
