// Document delivery: the three replies and the type check that guards spans.
#pragma once

#include <cstddef>

struct cgi_request;

// The Lamina type tag: 4 bytes at offset 8 of every stored document.
constexpr long TYPE_TAG_OFFSET = 8;
constexpr std::size_t TYPE_TAG_LENGTH = 4;

// The two-line link document naming the request's URL under this program.
void serve_link_document(cgi_request& request);

// True when the open file `fd` carries an accepted type tag; a tag that
// cannot be read ends the request. The file position is not defined after.
bool check_document_type(cgi_request& request, int fd);

// The first read of up to `count` bytes at `offset` of the open file `fd`:
// the count delivered, 0 at or past the end. A failed seek or read ends the
// request with the failure of the call that failed.
long long read_document_start(cgi_request& request, int fd, void* buffer, std::size_t count, long long offset);

// The inclusive span named by the request suffix ("bytes=<start>-<end>") of
// the document at the request's document path.
void serve_range(cgi_request& request);

// The size of the file at the request's document path as 4 bytes, least
// significant first.
void serve_size(cgi_request& request);
