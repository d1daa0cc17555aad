// The FastCGI responder on Windows: the way IIS and mod_fcgid start it.
#pragma once

// True when the process was started as a FastCGI application on Windows:
// standard input the server end of a named pipe, standard output and
// standard error no valid handles.
bool standard_input_is_fastcgi_pipe();

// Answers FastCGI requests (role Responder) of the clients of the named pipe
// on standard input, one connection and one request at a time, each with the
// reply the CGI program gives for the same variables, until the web server
// sets the shutdown event it named in _FCGI_SHUTDOWN_EVENT_ (the request in
// progress is answered first). A failure ends its request, never the
// process; a peer's fault ends its connection. Returns the process's exit
// status: 0 after the shutdown event, 1 when the pipe fails.
int serve_fastcgi_pipe(int argc, char** argv);
