// Fuzz target over the whole request handling: every input is one request,
// run in this process the way a web server's child runs it, and its reply is
// checked against what the request must give.
//
// Input: a flags byte, then NUL-separated fields, then the document:
//   flags  bits 0-5: PATH_TRANSLATED, PATH_INFO, SERVER_NAME, SERVER_PORT,
//                    SCRIPT_NAME, QUERY_STRING are set (each may be unset);
//          bit 6:    PATH_TRANSLATED is the first field alone, not the
//                    document's path followed by it;
//          bit 7:    an empty argument list (argc 0).
//   fields PATH_TRANSLATED's tail (e.g. ";bytes=0-9"), then the five other
//          values in that order; a field the input ends before is empty.
//   rest   the document's bytes, NULs included.
//
// Every input is answered the way the FastCGI responder answers a request:
// a failure ends the request, not the process, and the request's release
// frees what it held. The fuzz platform (fuzz_platform.cpp) models a host
// whose memory allows spans of at most SPAN_MEMORY_LIMIT bytes.
// Nothing the program writes is changed: standard output is a memory file
// that is read back after every request.
#include "fuzz_host.h"
#include "dispatch/dispatch.h"
#include "request/request.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const VARIABLES[6] = {"PATH_TRANSLATED", "PATH_INFO",   "SERVER_NAME",
                                  "SERVER_PORT",     "SCRIPT_NAME", "QUERY_STRING"};

int document_file = -1; // the memory file that holds the document
int output_file = -1;   // the memory file behind standard output
std::string document_path;
std::string working_directory;

[[noreturn]] void fail(const char* what, const std::string& expected, const std::string& actual)
{
    std::fprintf(stderr, "fuzz_request: %s\n--- expected (%zu bytes)\n%s\n--- actual (%zu bytes)\n%s\n---\n", what,
                 expected.size(), expected.c_str(), actual.size(), actual.c_str());
    std::abort();
}

std::string failure(const std::string& message)
{
    return "Content-type: text/plain\nStatus: 599 CGI Error - [" + message + "]\n\nfolia.cgi: " + message + "\n";
}

std::string system_failure(const char* operation, int error_number)
{
    return failure(std::string(operation) + ": Error " + std::to_string(error_number) + " ("
                   + std::strerror(error_number) + ")");
}

const std::string OCTET = "Content-type: application/octet-stream\n\n";

// A reply of -1 must be exactly one failure response; only its message may
// vary when the request names a file other than the fuzzed document.
bool is_failure_response(const std::string& out)
{
    const std::string head = "Content-type: text/plain\nStatus: 599 CGI Error - [";
    if (out.compare(0, head.size(), head) != 0) {
        return false;
    }
    // The message is whatever makes the two copies agree.
    std::size_t length = out.size() - head.size();
    // out = head + M + "]\n\nfolia.cgi: " + M + "\n"
    const std::size_t fixed = std::strlen("]\n\nfolia.cgi: ") + 1;
    if (length < fixed || (length - fixed) % 2 != 0) {
        return false;
    }
    std::string message = out.substr(head.size(), (length - fixed) / 2);
    return out == failure(message);
}

// An offset as the span grammar reads it: white space, a sign, digits, and
// only values that fit in 32 bits.
bool read_offset(const char*& text, long long* value)
{
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || *value < INT32_MIN || *value > INT32_MAX) {
        return false;
    }
    text = end;
    return true;
}

std::string expected_range(const std::string& suffix, const std::string& document, int* status)
{
    *status = -1;
    const char* text = suffix.c_str();
    long long start = 0;
    long long end = 0;
    if (std::strncmp(text, "bytes=", 6) != 0) {
        return failure("invalid request");
    }
    text += 6;
    if (!read_offset(text, &start) || *text != '-') {
        return failure("invalid request");
    }
    ++text;
    if (!read_offset(text, &end)) {
        return failure("invalid request");
    }
    long long length = end - start + 1;
    if (length < 1 || length > INT32_MAX) {
        return failure("invalid length");
    }
    if (length > static_cast<long long>(WORK_BUFFER_SIZE) && static_cast<std::size_t>(length) > SPAN_MEMORY_LIMIT) {
        return failure("memory allocation failed");
    }
    if (document.size() < 12) {
        return system_failure("read", 0);
    }
    std::string tag = document.substr(8, 4);
    if (tag != "WXRB" && tag != "ZQN2" && tag != "ZQNA") {
        return failure("not a Lamina file");
    }
    if (start < 0) {
        return system_failure("lseek", EINVAL);
    }
    *status = 0;
    if (static_cast<unsigned long long>(start) >= document.size()) {
        return OCTET;
    }
    return OCTET + document.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
}

std::string expected_listing(const char* const values[6], int argc, const char* program)
{
    std::string out = "Content-type: text/plain\n\n--- Debug mode ---\nargc = " + std::to_string(argc) + ", argv = ";
    if (argc > 0) {
        out += program;
    }
    out += "\nCurrent Directory = " + working_directory + "\n\n";
    const char* labels[6] = {"PATH_TRANSLATED = ", "PATH_INFO       = ", "SERVER_NAME     = ",
                             "SERVER_PORT     = ", "SCRIPT_NAME     = ", "QUERY_STRING    = "};
    for (int i = 0; i < 6; ++i) {
        out += std::string(labels[i]) + values[i] + "\n";
    }
    return out + "\n\n";
}

// Text of the URL line: a control character as %XX in upper-case hex.
std::string url_text(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += {'%', HEX[byte >> 4], HEX[byte & 0xF]};
        } else {
            out += c;
        }
    }
    return out;
}

std::string expected_link(const char* const values[6])
{
    std::string out = "Content-type: application/quillmark\n\n[folia] ZQNA\nhttp://";
    out += url_text(values[2]);
    // Port 80 is left out, read as a decimal conversion reads it; numbers
    // beyond 64 bits saturate and are never 80.
    if (std::strtoll(values[3], nullptr, 10) != 80) {
        out += ":" + url_text(values[3]);
    }
    out += url_text(values[4]);
    std::string path = values[1];
    std::size_t slash = path.size() >= 2 && path[1] == '@' ? path.find('/', 2) : std::string::npos;
    if (slash != std::string::npos) {
        out += url_text(path.substr(slash)) + url_text(path.substr(1, slash - 1));
    } else {
        out += url_text(path);
    }
    return out + "\n";
}

// What a run of the request must give, exactly: reply bytes and exit status.
// False when the request reads a file other than the fuzzed document, whose
// contents the target does not know; then only the form is checked.
bool expected_reply(const char* const values[6], int argc, const char* program, bool document_named,
                    const std::string& document, std::string* out, int* status)
{
    *status = -1;
    const char* path_translated = values[0];
    if (path_translated == nullptr || path_translated[0] == '\0') {
        *out = failure("usage: folia.cgi/<filename>[;size|bytes=<startOffset>-<endOffset>]");
        return true;
    }
    for (int i = 1; i < 5; ++i) {
        if (values[i] == nullptr) {
            *out = failure(std::string("required environment variable ") + VARIABLES[i] + " not defined");
            return true;
        }
    }
    const char* query = values[5];
    bool debug = query != nullptr && query[0] != '\0';
    const char* shown[6] = {values[0], values[1], values[2], values[3], values[4], query};
    out->clear();
    if (debug) {
        // A null QUERY_STRING cannot reach this point.
        *out = expected_listing(shown, argc, program);
    }
    const char* separator = std::strchr(path_translated, ';');
    *status = 0;
    if (separator == nullptr) {
        *out += expected_link(values);
        return true;
    }
    if (debug) {
        return true;
    }
    std::string path(path_translated, separator);
    std::string suffix(separator + 1);
    if (!document_named || path != document_path) {
        return false;
    }
    if (suffix == "size") {
        std::uint32_t size = static_cast<std::uint32_t>(document.size());
        *out = OCTET;
        for (int i = 0; i < 4; ++i) {
            out->push_back(static_cast<char>(size >> (8 * i)));
        }
        return true;
    }
    *out = expected_range(suffix, document, status);
    return true;
}

std::string read_output()
{
    std::string out;
    struct stat status;
    if (fstat(output_file, &status) != 0) {
        std::abort();
    }
    out.resize(static_cast<std::size_t>(status.st_size));
    if (!out.empty() && pread(output_file, &out[0], out.size(), 0) != static_cast<ssize_t>(out.size())) {
        std::abort();
    }
    return out;
}

} // namespace

extern "C" {

int LLVMFuzzerInitialize(int*, char***)
{
    document_file = memfd_create("document", 0);
    output_file = memfd_create("stdout", 0);
    if (document_file < 0 || output_file < 0 || dup2(output_file, STDOUT_FILENO) < 0) {
        std::perror("fuzz_request: memfd");
        std::abort();
    }
    document_path = "/proc/self/fd/" + std::to_string(document_file);
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) {
        std::abort();
    }
    working_directory = directory;
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    unsigned flags = data[0];
    const char* cursor = reinterpret_cast<const char*>(data + 1);
    const char* limit = reinterpret_cast<const char*>(data + size);
    std::string fields[6];
    for (std::string& field : fields) {
        const char* end = static_cast<const char*>(std::memchr(cursor, '\0', static_cast<std::size_t>(limit - cursor)));
        if (end == nullptr) {
            field.assign(cursor, limit);
            cursor = limit;
        } else {
            field.assign(cursor, end);
            cursor = end + 1;
        }
    }
    const std::string document(cursor, limit);
    bool document_named = (flags & 0x40) == 0;
    if (document_named) {
        fields[0] = document_path + fields[0];
    }

    // The environment holds the set variables only; the strings are the
    // target's own, since the program splits PATH_TRANSLATED in place.
    static std::string storage[6];
    static char* environment[7];
    const char* values[6];
    int count = 0;
    for (int i = 0; i < 6; ++i) {
        values[i] = nullptr;
        if (flags & (1u << i)) {
            storage[i] = std::string(VARIABLES[i]) + "=" + fields[i];
            environment[count++] = &storage[i][0];
            values[i] = fields[i].c_str();
        }
    }
    environment[count] = nullptr;

    if (ftruncate(document_file, 0) != 0
        || pwrite(document_file, document.data(), document.size(), 0) != static_cast<ssize_t>(document.size())
        || ftruncate(output_file, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
        std::abort();
    }

    static char program[] = "/usr/lib/cgi-bin/folia.cgi";
    char* argv[] = {program, nullptr};
    int argc = (flags & 0x80) ? 0 : 1;
    if (argc == 0) {
        argv[0] = nullptr;
    }

    cgi_request request = start_request(stdout, stderr, environment, argc, argv);
    int status = serve_persistent_request(request);
    std::fflush(stdout);

    std::string out = read_output();
    std::string expected;
    int expected_status = 0;
    if (expected_reply(values, argc, program, document_named, document, &expected, &expected_status)) {
        if (status != expected_status) {
            fail(status == 0 ? "exit status 0, expected -1" : "exit status -1, expected 0", expected, out);
        }
        if (out != expected) {
            fail("reply differs", expected, out);
        }
    } else if (status == -1 ? !is_failure_response(out) : out.compare(0, OCTET.size(), OCTET) != 0) {
        fail("malformed reply", "", out);
    } else if (status != 0 && status != -1) {
        fail("exit status neither 0 nor -1", "", out);
    }
    return 0;
}

} // extern "C"
