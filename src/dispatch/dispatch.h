// The top of the request handling: the one control flow that reads a
// request and chooses its reply (delivery/), over the request's own state
// and failures (request/), for the CGI program and for the responders.
#pragma once

struct cgi_request;

// One request's whole control flow: reads the request, writes one reply and
// returns the status 0; every failure ends the request through `ending`, or
// the process where there is none. The process set-up (stream buffers,
// signals) is the entry's.
int handle_request(cgi_request& request);

// Answers one request in a persistent process: handle_request with a failure
// ending the request instead of the process, then release_request. Returns
// the status, 0 or -1.
int serve_persistent_request(cgi_request& request);
