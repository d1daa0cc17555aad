// The FastCGI 1.0 protocol as a Responder speaks it: its constants and record
// formats, named as the protocol names them.
#pragma once

#include <cstddef>
#include <cstdint>

// The descriptor a process manager passes the listening socket on.
constexpr int FCGI_LISTENSOCK_FILENO = 0;

constexpr unsigned char FCGI_VERSION_1 = 1;
constexpr std::size_t FCGI_HEADER_LEN = 8;
// A record's content and padding can be no longer than their length fields.
constexpr std::size_t FCGI_MAX_CONTENT_LEN = 65535;
constexpr std::size_t FCGI_MAX_PADDING_LEN = 255;
constexpr std::size_t FCGI_MAX_RECORD_LEN = FCGI_HEADER_LEN + FCGI_MAX_CONTENT_LEN + FCGI_MAX_PADDING_LEN;

constexpr std::uint16_t FCGI_NULL_REQUEST_ID = 0;

// Record types.
constexpr unsigned char FCGI_BEGIN_REQUEST = 1;
constexpr unsigned char FCGI_ABORT_REQUEST = 2;
constexpr unsigned char FCGI_END_REQUEST = 3;
constexpr unsigned char FCGI_PARAMS = 4;
constexpr unsigned char FCGI_STDIN = 5;
constexpr unsigned char FCGI_STDOUT = 6;
constexpr unsigned char FCGI_STDERR = 7;
constexpr unsigned char FCGI_DATA = 8;
constexpr unsigned char FCGI_GET_VALUES = 9;
constexpr unsigned char FCGI_GET_VALUES_RESULT = 10;
constexpr unsigned char FCGI_UNKNOWN_TYPE = 11;

// Roles of FCGI_BEGIN_REQUEST, and its one flag.
constexpr unsigned FCGI_RESPONDER = 1;
constexpr unsigned FCGI_AUTHORIZER = 2;
constexpr unsigned FCGI_FILTER = 3;
constexpr unsigned char FCGI_KEEP_CONN = 1;

// protocolStatus of FCGI_END_REQUEST.
constexpr unsigned char FCGI_REQUEST_COMPLETE = 0;
constexpr unsigned char FCGI_CANT_MPX_CONN = 1;
constexpr unsigned char FCGI_OVERLOADED = 2;
constexpr unsigned char FCGI_UNKNOWN_ROLE = 3;

// The names FCGI_GET_VALUES may ask for.
constexpr char FCGI_MAX_CONNS[] = "FCGI_MAX_CONNS";
constexpr char FCGI_MAX_REQS[] = "FCGI_MAX_REQS";
constexpr char FCGI_MPXS_CONNS[] = "FCGI_MPXS_CONNS";

// Every record starts with this header; the numbers are big-endian.
struct FCGI_Header {
    unsigned char version;
    unsigned char type;
    unsigned char requestIdB1;
    unsigned char requestIdB0;
    unsigned char contentLengthB1;
    unsigned char contentLengthB0;
    unsigned char paddingLength;
    unsigned char reserved;
};
static_assert(sizeof(FCGI_Header) == FCGI_HEADER_LEN, "a record header is 8 bytes");

struct FCGI_BeginRequestBody {
    unsigned char roleB1;
    unsigned char roleB0;
    unsigned char flags;
    unsigned char reserved[5];
};
static_assert(sizeof(FCGI_BeginRequestBody) == 8, "a begin record's body is 8 bytes");

struct FCGI_EndRequestBody {
    unsigned char appStatusB3;
    unsigned char appStatusB2;
    unsigned char appStatusB1;
    unsigned char appStatusB0;
    unsigned char protocolStatus;
    unsigned char reserved[3];
};
static_assert(sizeof(FCGI_EndRequestBody) == 8, "an end record's body is 8 bytes");

struct FCGI_EndRequestRecord {
    FCGI_Header header;
    FCGI_EndRequestBody body;
};

struct FCGI_UnknownTypeBody {
    unsigned char type;
    unsigned char reserved[7];
};

struct FCGI_UnknownTypeRecord {
    FCGI_Header header;
    FCGI_UnknownTypeBody body;
};

// The header of a record of `type` for `request_id` with `content_length`
// bytes of content and no padding.
inline FCGI_Header make_header(unsigned char type, unsigned request_id, std::size_t content_length)
{
    return FCGI_Header{FCGI_VERSION_1,
                       type,
                       static_cast<unsigned char>(request_id >> 8),
                       static_cast<unsigned char>(request_id),
                       static_cast<unsigned char>(content_length >> 8),
                       static_cast<unsigned char>(content_length),
                       0,
                       0};
}

// An FCGI_END_REQUEST record, the status as the 32-bit pattern a CGI exit
// status has (-1 is 0xffffffff).
inline FCGI_EndRequestRecord make_end_record(unsigned request_id, int app_status, unsigned char protocol_status)
{
    const auto status = static_cast<std::uint32_t>(app_status);
    FCGI_EndRequestRecord end{};
    end.header = make_header(FCGI_END_REQUEST, request_id, sizeof end.body);
    end.body.appStatusB3 = static_cast<unsigned char>(status >> 24);
    end.body.appStatusB2 = static_cast<unsigned char>(status >> 16);
    end.body.appStatusB1 = static_cast<unsigned char>(status >> 8);
    end.body.appStatusB0 = static_cast<unsigned char>(status);
    end.body.protocolStatus = protocol_status;
    return end;
}
