"""One responder that a suite's cases share, and what every case must leave
true of it: the same process, answering the next request exactly as the CGI
program answers it, with the descriptors it held after its first request,
and nothing on its standard error that the case did not ask for."""

from .fastcgi_client import ConnectionEnded, Responder
from .oracle import Oracle, differences


class SharedResponder:
    """The responder of `program` in `folder` (under `wrapper`), probed with
    the request `probe` (CGI variables) after each case. A responder that
    ended is replaced, so that the cases after a failed one still run."""

    def __init__(self, program, folder, probe, wrapper=(), oracle=None):
        self.program = program
        self.folder = folder
        self.probe = probe
        self.wrapper = wrapper
        self.oracle = oracle or Oracle(program, folder, wrapper=wrapper)
        self.responder = None
        self.start()

    def start(self):
        self.responder = Responder(self.program, self.folder, wrapper=self.wrapper)
        problem = self.probe_problem()
        if problem:
            raise RuntimeError(f"the responder's first request: {problem}")
        self.descriptors = self.responder.descriptors()
        # Standard error up to here is accounted for.
        self.reported = b""

    def probe_problem(self, prefix=""):
        """A problem text unless the probe is answered as the CGI program
        answers it."""
        try:
            got = self.responder.ask(self.probe, timeout=60)
        except (OSError, ConnectionEnded, ValueError) as error:
            return f"{prefix}{error!r}"
        problem = differences(self.oracle(self.probe), got)
        return prefix + problem if problem else None

    def new_report(self):
        """What the responder has written to its standard error since the
        last look, taken as asked for by the case that looks."""
        log = self.responder.standard_error()
        new = log[len(self.reported):]
        self.reported = log
        return new

    def after_case(self):
        """The problems the case left, each a text; replaces a responder
        that ended."""
        problems = []
        ended = not self.responder.alive()
        if ended:
            problems.append(f"the responder ended with status {self.responder.process.returncode}")
        else:
            problem = self.probe_problem("the next request: ")
            if problem:
                problems.append(problem)
            left = self.responder.descriptors()
            if left != self.descriptors:
                problems.append(f"descriptors: {self.descriptors} before, {left} after")
        stray = self.new_report()
        if stray:
            problems.append(f"unexpected standard error: {stray!r}")
        if ended:
            self.responder.remove()
            self.start()
        return problems

    def finish(self):
        """Ends the responder with SIGTERM; the problems of its end: a status
        other than 0, or a report of its own."""
        problems = []
        status = self.responder.stop()
        if status != 0:
            problems.append(f"exit status {status} after SIGTERM, not 0")
        stray = self.new_report()
        if stray:
            problems.append(f"unexpected standard error: {stray!r}")
        self.responder.remove()
        return problems
