"""Record streams that no sound client sends, each the whole of one
connection: the connection ends, or the protocol's answer comes, and
nothing else happens. The responder suite sends every row; the Windows pipe
suite the rows a named pipe can end.

Each row: its name, its bytes, the records expected back (a tuple is a
choice among outlines; `answer(env)` stands for the reply to a request), and
how its connection goes on:
  CLOSES   the responder closes it by itself;
  STAYS    it stays open for the next request;
  CUT      the stream stops inside a record or a request: only the peer's
           end (a half-close, which a named pipe lacks) ends it;
  SEVERAL  it holds two requests at once, which a pipe responder refuses;
  EITHER   its answer depends on the responder's turn of events.
"""

from . import fastcgi_client as fcgi

CLOSES, STAYS, CUT, SEVERAL, EITHER = "closes", "stays", "cut", "several", "either"
NOTHING = []


def stream_faults(base, values, answer=None):
    """The rows, their requests of parameters `base`, GET_VALUES answered
    from `values`; without `answer` the row that needs it is left out."""
    pairs = fcgi.name_value_pairs(base)
    return [
        ("bytes that are not records", b"GET /cgi-bin/folia.cgi/docs/guide HTTP/1.1\r\n\r\n", NOTHING, CLOSES),
        ("a record of version 2", fcgi.record(fcgi.BEGIN_REQUEST, b"\0\1\0\0\0\0\0\0", version=2), NOTHING, CLOSES),
        ("a header cut short", fcgi.begin()[:5], NOTHING, CUT),
        ("a begin record cut short", fcgi.begin()[:12], NOTHING, CUT),
        ("a begin record whose body is shorter than 8 bytes",
         fcgi.record(fcgi.BEGIN_REQUEST, b"\0\1\0") + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS)
         + fcgi.record(fcgi.STDIN), NOTHING, CLOSES),
        ("parameters cut short", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs)[:40], NOTHING, CUT),
        ("parameters without their end", fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs), NOTHING, CUT),
        ("parameters before any begin record", fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.PARAMS), NOTHING,
         CLOSES),
        # 0x7fffffff twice: the sum of the two lengths overflows an int.
        ("name and value lengths whose sum overflows",
         fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xffabc") + fcgi.record(fcgi.PARAMS),
         NOTHING, CLOSES),
        ("a name length of 2^31 - 1",
         fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\xff\xff\xff\xff\xff\xff\xff\xfe" + b"A" * 64), NOTHING, CUT),
        # Each below 2^31 - 1, together past 2^31: a negative int size.
        *[(f"name and value lengths of {name} and {value}",
           fcgi.begin() + fcgi.record(fcgi.PARAMS, fcgi.length_prefix(name) + fcgi.length_prefix(value) + b"A" * 64),
           NOTHING, CUT)
          for name, value in [(2**31 - 2, 2**31 - 2), (2**30, 2**30), (2**31 - 2, 1)]],
        ("a name longer than the parameters",
         fcgi.begin() + fcgi.record(fcgi.PARAMS, b"\x7f\x7fabc") + fcgi.record(fcgi.PARAMS), NOTHING, CLOSES),
        ("a role the protocol does not have", fcgi.request_bytes(base, role=9),
         [("end", 1, b"", b"", 0, fcgi.UNKNOWN_ROLE)], CLOSES),
        ("a connection closed right after its begin record", fcgi.begin(), NOTHING, CUT),
        # An abort is answered as the end of its request, without output.
        ("an abort record before the parameters end",
         fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.ABORT_REQUEST),
         [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)], CLOSES),
        ("a kept request aborted before its parameters end, on a kept connection",
         fcgi.begin(flags=fcgi.KEEP_CONNECTION) + fcgi.record(fcgi.PARAMS, pairs) + fcgi.record(fcgi.ABORT_REQUEST),
         [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)], STAYS),
        # Whether the request is answered before the abort is read is the
        # responder's turn of events: either answer is the protocol's.
        *([("an abort record right behind the request", fcgi.request_bytes(base) + fcgi.record(fcgi.ABORT_REQUEST),
            ([answer(base)], [("end", 1, b"", b"", 0, fcgi.REQUEST_COMPLETE)]), EITHER)] if answer else []),
        # Another id is a second request on the connection, which ends before
        # either has its parameters; the same id again is a broken stream.
        ("a second request begun inside the first, neither complete",
         fcgi.begin() + fcgi.begin(request_id=2) + fcgi.record(fcgi.PARAMS, pairs), NOTHING, SEVERAL),
        ("a second begin record of the same id inside a request",
         fcgi.begin() + fcgi.record(fcgi.PARAMS, pairs) + fcgi.begin() + fcgi.record(fcgi.PARAMS)
         + fcgi.record(fcgi.STDIN), NOTHING, CLOSES),
        ("a management record of unknown type", fcgi.record(99, b"", request_id=0),
         [(fcgi.UNKNOWN_TYPE, 0, b"\x63" + b"\0" * 7)], STAYS),
        ("a request for the responder's values",
         fcgi.record(fcgi.GET_VALUES, fcgi.name_value_pairs({"FCGI_MAX_CONNS": "", "FCGI_MPXS_CONNS": ""}),
                     request_id=0),
         [("values", 0, (("FCGI_MAX_CONNS", values["FCGI_MAX_CONNS"]), ("FCGI_MPXS_CONNS", values["FCGI_MPXS_CONNS"])))],
         STAYS),
    ]
