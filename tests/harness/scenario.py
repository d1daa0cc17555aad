"""How a scripted suite that is one timed run (a scenario) reports: each of
its checks a line, "ok  " or "FAIL" and the check's title, its faults
indented under it; the run's last line the count of checks that passed; the
exit status 1 when a check failed or none was made, else 0. A tool the
machine lacks is lacking.unavailable's (a skip, or a failure under CI=true).

    findings = Findings("nginx upstream")
    findings.check("the next request is answered", faults)
    return findings.finish()

Suites whose scenario is a set of cases are pytest modules instead."""


class Findings:
    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = []  # (title, faults)

    def check(self, title, faults):
        """Reports one check with its faults (none: it passed); returns the
        faults, for a caller that acts on them."""
        faults = list(faults)
        print(f"{'FAIL' if faults else 'ok  '} {title}", flush=True)
        for fault in faults:
            print(f"     {fault}", flush=True)
        if faults:
            self.failed.append((title, faults))
        else:
            self.passed += 1
        return faults

    def ok(self):
        """Whether every check so far passed."""
        return not self.failed

    def finish(self):
        """Prints the count and the failed checks again; the exit status."""
        total = self.passed + len(self.failed)
        for title, faults in self.failed:
            print(f"FAIL {title}: " + "; ".join(faults))
        print(f"{self.name}: {self.passed} of {total} checks passed", flush=True)
        if total == 0:
            print(f"FAIL {self.name}: no check was made")
            return 1
        return 1 if self.failed else 0
