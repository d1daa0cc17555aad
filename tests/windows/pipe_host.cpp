// Plays the web server that starts folia.cgi.exe as a FastCGI application on
// Windows, as IIS, mod_fcgid and mod_fastcgi do: it creates a named pipe and
// a shutdown event, starts the program with the server end of the pipe as
// standard input, no standard output or error, the event's handle in
// _FCGI_SHUTDOWN_EVENT_, a mutex's in _FCGI_MUTEX_ and the pipe's name in
// _FCGI_X_PIPE_, then connects to the pipe as the web server's client when
// it is told to.
//
//     pipe_host.exe [--blocking] [--instances N] [--buffer BYTES]
//                   [--no-mutex] [--no-x-pipe] [--no-shutdown-event] PROGRAM
//
// The options make the pipe as each server makes its own: --blocking without
// FILE_FLAG_OVERLAPPED (mod_fcgid, mod_fastcgi), --instances the most
// instances (0 for PIPE_UNLIMITED_INSTANCES; 1 by default), --buffer the
// size of each direction's buffer (65536 by default), and the --no-* options
// leave out what a server does not pass.
//
// Commands, one a line on standard input, each answered on standard output:
//     C          connect a client to the pipe          -> "ok" or "error N"
//     S N        send the N bytes that follow the line -> "ok" or "error N"
//     R MS       one read of up to 64 KiB, waiting MS milliseconds
//                                  -> "N" and N bytes; "0" at the end; "-1" at the time's end
//     H          close the client end
//     E          set the shutdown event                -> "ok", or "none" when none was passed
//     M          try the mutex                         -> "held" by the program, "free", or
//                                                         "none" when none was passed
//     W MS       wait MS milliseconds for the program's end -> its exit code, or "-1"
//     T N S      send the S bytes that follow the line (a kept request) N
//                times, each after the last one's end record -> the microseconds taken
// At the end of standard input the program is ended, if it still runs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>

namespace {

wchar_t pipe_name[128];
HANDLE client = INVALID_HANDLE_VALUE;
HANDLE client_event;

void answer(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void answer_error(DWORD code)
{
    std::printf("error %lu\n", static_cast<unsigned long>(code));
    std::fflush(stdout);
}

bool connect_client()
{
    DWORD started = GetTickCount();
    for (;;) {
        client =
            CreateFileW(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
        if (client != INVALID_HANDLE_VALUE) {
            return true;
        }
        // The responder may not have disconnected the last client yet.
        if ((GetLastError() != ERROR_PIPE_BUSY && GetLastError() != ERROR_FILE_NOT_FOUND)
            || GetTickCount() - started > 10000) {
            return false;
        }
        Sleep(5);
    }
}

// Waits for an overlapped operation on the client end; 1 when it ended with
// `*count` bytes, 0 when it failed, -1 when the time ran out.
int finish(OVERLAPPED* overlapped, BOOL started, DWORD* count, DWORD timeout)
{
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    if (!started && WaitForSingleObject(client_event, timeout) == WAIT_TIMEOUT) {
        CancelIo(client);
        GetOverlappedResult(client, overlapped, count, TRUE);
        return -1;
    }
    return GetOverlappedResult(client, overlapped, count, FALSE) ? 1 : 0;
}

bool send_all(const char* data, DWORD size)
{
    while (size > 0) {
        OVERLAPPED overlapped;
        DWORD count = 0;
        std::memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = client_event;
        if (finish(&overlapped, WriteFile(client, data, size, NULL, &overlapped), &count, 60000) != 1) {
            return false;
        }
        data += count;
        size -= count;
    }
    return true;
}

char* read_exactly(size_t size)
{
    char* data = static_cast<char*>(std::malloc(size + 1));
    size_t got = 0;
    while (data != NULL && got < size) {
        size_t n = std::fread(data + got, 1, size - got, stdin);
        if (n == 0) {
            std::free(data);
            return NULL;
        }
        got += n;
    }
    return data;
}

// Reads until an FCGI_END_REQUEST record has come whole.
bool read_until_end(char* buffer, std::size_t size)
{
    std::size_t held = 0;
    for (;;) {
        std::size_t at = 0;
        while (held - at >= 8) {
            const auto* header = reinterpret_cast<const unsigned char*>(buffer + at);
            const std::size_t record = 8 + ((std::size_t{header[4]} << 8) | header[5]) + header[6];
            if (held - at < record) {
                break;
            }
            if (header[1] == 3) {
                return true;
            }
            at += record;
        }
        std::memmove(buffer, buffer + at, held - at);
        held -= at;
        OVERLAPPED overlapped;
        DWORD count = 0;
        std::memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = client_event;
        if (held == size
            || finish(&overlapped,
                      ReadFile(client, buffer + held, static_cast<DWORD>(size - held), nullptr, &overlapped), &count,
                      60000)
                   != 1
            || count == 0) {
            return false;
        }
        held += count;
    }
}

} // namespace

int main(int argc, char** argv)
{
    static char piece[65536];
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    HANDLE server, shutdown = NULL, mutex = NULL;
    wchar_t command[32768];
    wchar_t environment[512];
    char line[128];
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    DWORD instances = 1;
    DWORD buffer = 65536;
    bool pass_mutex = true, pass_pipe_name = true, pass_shutdown = true;
    int at_program = 1;

    for (; at_program < argc - 1 && argv[at_program][0] == '-'; ++at_program) {
        const char* option = argv[at_program];
        if (std::strcmp(option, "--blocking") == 0) {
            open_mode = PIPE_ACCESS_DUPLEX;
        } else if (std::strcmp(option, "--instances") == 0 && at_program + 2 < argc) {
            instances = std::strtoul(argv[++at_program], NULL, 10);
            instances = instances == 0 ? PIPE_UNLIMITED_INSTANCES : instances;
        } else if (std::strcmp(option, "--buffer") == 0 && at_program + 2 < argc) {
            buffer = std::strtoul(argv[++at_program], NULL, 10);
        } else if (std::strcmp(option, "--no-mutex") == 0) {
            pass_mutex = false;
        } else if (std::strcmp(option, "--no-x-pipe") == 0) {
            pass_pipe_name = false;
        } else if (std::strcmp(option, "--no-shutdown-event") == 0) {
            pass_shutdown = false;
        } else {
            break;
        }
    }
    if (at_program != argc - 1) {
        std::fputs("usage: pipe_host.exe [--blocking] [--instances N] [--buffer BYTES] [--no-mutex] [--no-x-pipe]"
                   " [--no-shutdown-event] PROGRAM\n",
                   stderr);
        return 2;
    }
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // Only the pipe and the event go to the program.
    SetHandleInformation(GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);

    std::swprintf(pipe_name, sizeof pipe_name / sizeof pipe_name[0], L"\\\\.\\pipe\\folia-test-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    server = CreateNamedPipeW(pipe_name, open_mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances, buffer,
                              buffer, 0, &inherited);
    if (pass_shutdown) {
        shutdown = CreateEventW(&inherited, TRUE, FALSE, NULL);
    }
    if (pass_mutex) {
        mutex = CreateMutexW(&inherited, FALSE, NULL);
    }
    client_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (server == INVALID_HANDLE_VALUE || (pass_shutdown && shutdown == NULL) || (pass_mutex && mutex == NULL)
        || client_event == NULL) {
        std::fprintf(stderr, "pipe_host: cannot make the pipe: error %lu\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }

    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = server;
    startup.hStdOutput = INVALID_HANDLE_VALUE;
    startup.hStdError = INVALID_HANDLE_VALUE;
    std::swprintf(command, sizeof command / sizeof command[0], L"\"%hs\"", argv[at_program]);
    // The environment block: NAME=value strings, then an empty one.
    std::memset(environment, 0, sizeof environment);
    {
        wchar_t* at = environment;
        if (pass_shutdown) {
            std::swprintf(at, 100, L"_FCGI_SHUTDOWN_EVENT_=%llu",
                          static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(shutdown)));
            at += std::wcslen(at) + 1;
        }
        if (pass_mutex) {
            std::swprintf(at, 100, L"_FCGI_MUTEX_=%llu",
                          static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(mutex)));
            at += std::wcslen(at) + 1;
        }
        if (pass_pipe_name) {
            std::swprintf(at, 200, L"_FCGI_X_PIPE_=%ls", pipe_name);
        }
    }
    if (!CreateProcessW(NULL, command, NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT, environment, NULL, &startup,
                        &process)) {
        std::fprintf(stderr, "pipe_host: cannot start %s: error %lu\n", argv[at_program],
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    CloseHandle(server);

    while (std::fgets(line, sizeof line, stdin) != NULL) {
        unsigned long number = std::strtoul(line + 1, NULL, 10);
        switch (line[0]) {
        case 'C':
            if (connect_client()) {
                answer("ok");
            } else {
                answer_error(GetLastError());
            }
            break;
        case 'S': {
            char* data = read_exactly(number);
            if (data == NULL) {
                return 1;
            }
            if (send_all(data, static_cast<DWORD>(number))) {
                answer("ok");
            } else {
                answer_error(GetLastError());
            }
            std::free(data);
            break;
        }
        case 'R': {
            OVERLAPPED overlapped;
            DWORD count = 0;
            int result;
            std::memset(&overlapped, 0, sizeof overlapped);
            overlapped.hEvent = client_event;
            result = finish(&overlapped, ReadFile(client, piece, sizeof piece, NULL, &overlapped), &count, number);
            if (result < 0) {
                answer("-1");
            } else {
                std::printf("%lu\n", result > 0 ? static_cast<unsigned long>(count) : 0UL);
                std::fwrite(piece, 1, result > 0 ? count : 0, stdout);
                std::fflush(stdout);
            }
            break;
        }
        case 'T': {
            std::size_t size = std::strtoul(std::strchr(line + 2, ' ') + 1, nullptr, 10);
            char* data = read_exactly(size);
            LARGE_INTEGER frequency, started, ended;
            bool whole = data != nullptr;
            if (data == nullptr) {
                return 1;
            }
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&started);
            for (unsigned long i = 0; i < number && whole; ++i) {
                whole = send_all(data, static_cast<DWORD>(size)) && read_until_end(piece, sizeof piece);
            }
            QueryPerformanceCounter(&ended);
            std::free(data);
            if (whole) {
                std::printf("%llu\n", static_cast<unsigned long long>((ended.QuadPart - started.QuadPart) * 1000000
                                                                      / frequency.QuadPart));
                std::fflush(stdout);
            } else {
                answer_error(GetLastError());
            }
            break;
        }
        case 'H':
            CloseHandle(client);
            client = INVALID_HANDLE_VALUE;
            answer("ok");
            break;
        case 'M': {
            if (mutex == NULL) {
                answer("none");
                break;
            }
            const DWORD waited = WaitForSingleObject(mutex, 0);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                ReleaseMutex(mutex);
                answer("free");
            } else {
                answer("held");
            }
            break;
        }
        case 'E':
            if (shutdown == NULL) {
                answer("none");
                break;
            }
            SetEvent(shutdown);
            answer("ok");
            break;
        case 'W': {
            DWORD code = 0;
            if (WaitForSingleObject(process.hProcess, number) == WAIT_TIMEOUT) {
                answer("-1");
            } else {
                GetExitCodeProcess(process.hProcess, &code);
                std::printf("%lu\n", static_cast<unsigned long>(code));
                std::fflush(stdout);
            }
            break;
        }
        default:
            answer("error 0");
        }
    }
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 1);
    }
    return 0;
}
