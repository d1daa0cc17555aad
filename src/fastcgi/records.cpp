// The record layer's work on bytes: records read whole from a stream, the
// parameter block made into variables, and the records a responder makes.
#include "records.h"

#include "../request/request.h"

#include <cstring>

namespace {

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
struct name_lengths {
    std::size_t of[REQUEST_VARIABLE_COUNT];
};
constexpr name_lengths measure_request_variables()
{
    name_lengths lengths{};
    for (std::size_t i = 0; i < REQUEST_VARIABLE_COUNT; ++i) {
        lengths.of[i] = text_length(REQUEST_VARIABLES[i]);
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

// The place in REQUEST_VARIABLES of the pair's name, REQUEST_VARIABLE_COUNT
// for a name the request handling does not read. Its length alone turns
// most names away without a comparison.
std::size_t request_variable_place(const unsigned char* name, std::size_t length)
{
    if (length >= 32 || ((REQUEST_VARIABLE_LENGTH_MASK >> length) & 1) == 0) {
        return REQUEST_VARIABLE_COUNT;
    }
    for (std::size_t i = 0; i < REQUEST_VARIABLE_COUNT; ++i) {
        if (REQUEST_VARIABLE_LENGTHS.of[i] == length && REQUEST_VARIABLES[i][0] == static_cast<char>(name[0])
            && std::memcmp(REQUEST_VARIABLES[i], name, length) == 0) {
            return i;
        }
    }
    return REQUEST_VARIABLE_COUNT;
}

} // namespace

// Each name the request handling reads moves one byte to the front, over
// the last byte of its pair's lengths, so that '=' takes the byte it leaves;
// the value stays where it is, and its terminator takes the first byte of
// the next pair's lengths once they are read (the last one, the byte past
// the block). The other pairs stay as they are: nothing reads them.
bool make_variables(char* params, std::size_t length, char** variables, const char** values)
{
    for (std::size_t i = 0; i < REQUEST_VARIABLE_COUNT; ++i) {
        values[i] = nullptr;
    }
    auto* at = reinterpret_cast<unsigned char*>(params);
    const unsigned char* const end = at + length;
    char** variable = variables;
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
        const std::size_t place = name_length > 0 ? request_variable_place(at, name_length) : REQUEST_VARIABLE_COUNT;
        if (place < REQUEST_VARIABLE_COUNT) {
            char* name = reinterpret_cast<char*>(at) - 1;
            move_to_front(name, name_length);
            name[name_length] = '=';
            *variable++ = name;
            if (values[place] == nullptr) {
                const char* value = name + name_length + 1;
                values[place] = std::memchr(value, '\0', value_length) != nullptr ? VALUE_HOLDS_NUL : value;
            }
            terminator = reinterpret_cast<char*>(at) + name_length + value_length;
        }
        at += name_length + value_length;
    }
    *terminator = '\0';
    *variable = nullptr;
    return true;
}

std::size_t answer_values(const known_values& known, const unsigned char* content, std::size_t length,
                          unsigned char* answer)
{
    bool answered[KNOWN_VALUE_COUNT] = {};
    std::size_t answer_length = FCGI_HEADER_LEN;
    const unsigned char* end = content + length;
    while (content < end) {
        const unsigned char* name = nullptr;
        std::size_t name_length = 0;
        std::size_t value_length = 0;
        if (!read_pair(content, end, &name, &name_length, &value_length)) {
            return 0;
        }
        for (std::size_t i = 0; i < KNOWN_VALUE_COUNT; ++i) {
            const std::size_t known_length = text_length(known[i].name);
            if (!answered[i] && name_length == known_length && std::memcmp(name, known[i].name, name_length) == 0) {
                answered[i] = true;
                const std::size_t value = text_length(known[i].value);
                answer[answer_length++] = static_cast<unsigned char>(name_length);
                answer[answer_length++] = static_cast<unsigned char>(value);
                std::memcpy(answer + answer_length, known[i].name, name_length);
                std::memcpy(answer + answer_length + name_length, known[i].value, value);
                answer_length += name_length + value;
            }
        }
    }
    const FCGI_Header header =
        make_header(FCGI_GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, answer_length - FCGI_HEADER_LEN);
    std::memcpy(answer, &header, sizeof header);
    return answer_length;
}

FCGI_UnknownTypeRecord make_unknown_type(unsigned char type)
{
    FCGI_UnknownTypeRecord unknown{};
    unknown.header = make_header(FCGI_UNKNOWN_TYPE, FCGI_NULL_REQUEST_ID, sizeof unknown.body);
    unknown.body.type = type;
    return unknown;
}

std::size_t answer_management(const known_values& known, const record_view& record, unsigned char* answer)
{
    if (record.type == FCGI_GET_VALUES) {
        return answer_values(known, record.content, record.length, answer);
    }
    const FCGI_UnknownTypeRecord unknown = make_unknown_type(record.type);
    std::memcpy(answer, &unknown, sizeof unknown);
    return sizeof unknown;
}

std::size_t make_request_end(unsigned char* end, unsigned request_id, int status, bool used_stderr)
{
    std::size_t length = 0;
    const FCGI_Header output_end = make_header(FCGI_STDOUT, request_id, 0);
    std::memcpy(end, &output_end, sizeof output_end);
    length += sizeof output_end;
    if (used_stderr) {
        const FCGI_Header errors_end = make_header(FCGI_STDERR, request_id, 0);
        std::memcpy(end + length, &errors_end, sizeof errors_end);
        length += sizeof errors_end;
    }
    const FCGI_EndRequestRecord record = make_end_record(request_id, status, FCGI_REQUEST_COMPLETE);
    std::memcpy(end + length, &record, sizeof record);
    length += sizeof record;
    return length;
}
