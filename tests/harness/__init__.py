"""What every suite of folia.cgi stands on: the web servers in front of the
program and their settings (servers), the documents the suites read
(samples), the raw HTTP and FastCGI clients (raw_request, fastcgi_client),
the CGI program's reply as what its responder must answer (oracle), what
/proc says of the processes a suite starts (processes), the program's fixed
texts (texts), the rule for a tool this machine lacks (lacking), and what
more than one suite does to a server: the seeded mix of requests under load
(mixed_load) and the responder held and killed mid-request (held).

CTest puts tests/ on PYTHONPATH, so a suite imports `from harness import
servers`; a script run by hand does the same with PYTHONPATH=tests."""
