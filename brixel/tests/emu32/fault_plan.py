"""The fault plan: the calls that the code under test makes into what it imports, failed one at a
time, each as its function's documentation says it fails, and what every failed call must show.

One mechanism for brixel.dll and updateprep.exe. A scenario (an export called with its
arguments, a run of the launcher) is a function run(plan) that builds or resets a machine, sets
plan as its m.fault_plan, runs, and returns what the run left (or raises what the emulator
raised). The sweep runs it once with a recording plan, which notes every stub call whose return
address lies in a module under test: its function and its call site (the return address, as
module+offset; a call that zlib1.dll's gzread makes is a site in zlib1.dll). Then it runs the
scenario once more for each chosen call, with a plan that fails that call and no other: each
call site at its first occurrence, and where the site is reached again (the reads of a loop) at
a middle one and at the last one too. The failure itself is the stub's declaration
(stubs.Fail: its result, its last error or errno, what else it does); a function that cannot
fail says why (never=...), and is listed, not failed. Machine-code stubs (memcpy, lstrlenA) are
such functions: the recording run notes that they are reached.

A judge compares each failed run with the recorded one and names what it finds, by category;
the sweep counts the findings and ends its report with one line for the deliverable.
"""
import collections

from unicorn import UC_HOOK_CODE
from unicorn import x86_const as X

from pe32_loader import EmulationFault, Module


class FaultPlan:
    """One run's plan, as m.fault_plan. Without a target it only records; with a target
    (function, site, occurrence) it fails that call. functions, when given, limits the
    functions failed (by name) to those; the others are still recorded as reached."""

    def __init__(self, modules, target=None, functions=None):
        self.modules = {name.lower() for name in modules}
        self.target = target
        self.functions = functions
        self.counts = collections.Counter()     # (function, site) -> calls so far
        self.failable = {}                      # (function, site) -> occurrences that can fail
        self.reasons = collections.defaultdict(set)  # function -> why a call of it was not failed
        self.failed = None                      # the StubCall failed
        self.failed_at = None                   # its index in m.calls
        self.failed_stub = None                 # the Stub whose failure it got
        self._hooks = []

    def site_of(self, m, address):
        """module+offset of an address in a module under test, else None."""
        for module in m.modules.values():
            if isinstance(module, Module) and module.contains(address) and module.name.lower() in self.modules:
                return f"{module.name}+{address - module.base:#x}"
        return None

    def fails(self, m, stub, address, args):
        """Called by every stub call (stubs.Stub.invoke): notes it, and answers whether it fails."""
        site = self.site_of(m, address) if address is not None else None
        if site is None:
            return False
        key = (stub.label, site)
        self.counts[key] += 1
        if stub.fails is None:
            self.reasons[stub.label].add(stub.never)
            return False
        reason = stub.fails.cannot_fail(m, args)
        if reason is not None:
            self.reasons[stub.label].add(reason)
            return False
        if self.functions is not None and stub.name not in self.functions:
            return False
        occurrence = self.counts[key]
        self.failable.setdefault(key, []).append(occurrence)
        if self.target == (stub.label, site, occurrence):
            self.failed, self.failed_at, self.failed_stub = m.calls[-1], len(m.calls) - 1, stub
            return True
        return False

    def attach(self, m):
        """Sets the plan on the machine; a recording plan also notes arrivals at machine-code stubs."""
        m.fault_plan = self
        if self.target is not None:
            return
        for address, stub in m.code_stub_at.items():
            def arrive(uc, at, size, user_data, stub=stub):
                site = self.site_of(m, m.read_u32(m.reg(X.UC_X86_REG_ESP)))
                if site is not None:
                    self.counts[(stub.label, site)] += 1
                    self.reasons[stub.label].add(stub.never)
            self._hooks.append(m.uc.hook_add(UC_HOOK_CODE, arrive, begin=address, end=address))
            m.uc.ctl_remove_cache(address, address + 1)

    def detach(self, m):
        m.fault_plan = None
        for hook in self._hooks:
            m.uc.hook_del(hook)
        for address in m.code_stub_at:
            m.uc.ctl_remove_cache(address, address + 1)
        self._hooks = []

    def targets(self):
        """The calls to fail, as (function, site, occurrence): each failable site at its first,
        a middle and its last failable occurrence."""
        chosen = []
        for (function, site), occurrences in self.failable.items():
            picks = sorted({occurrences[0], occurrences[len(occurrences) // 2], occurrences[-1]})
            chosen += [(function, site, n) for n in picks]
        return chosen

    def describe(self):
        function, site, occurrence = self.target
        total = self.counts[(function, site)]
        return f"{function.split('!')[1]} at {site} (call {occurrence} of {total} there)"


class Finding:
    def __init__(self, category, scenario, failed, text):
        self.category, self.scenario, self.failed, self.text = category, scenario, failed, text

    def __str__(self):
        return f"{self.category}: {self.scenario}: {self.failed} failed: {self.text}"


class Sweep:
    """The sweep over one deliverable: its scenarios, each failed call judged, and the report.
    categories: (key, words for the count) in the order of the closing line."""

    def __init__(self, deliverable, modules, categories, functions=None, log=None):
        self.deliverable, self.modules, self.categories = deliverable, modules, categories
        self.functions = functions
        self.log = log                     # a function of one line, for progress; None: quiet
        self.scenarios = 0
        self.sites = set()                 # (function, site) failed at least once
        self.calls_failed = 0
        self.failed_functions = set()
        self.reasons = collections.defaultdict(set)   # function reached -> why a call of it was not failed
        self.findings = []
        self.errors = []                   # the sweep itself went wrong (a run that is not repeatable)

    def run(self, name, run, judge, new=None):
        """Sweeps one scenario and returns the run without a fault. run(plan) returns what the
        run left or raises EmulationFault; judge(baseline, outcome, plan) returns [(category,
        text)] for a failed run, outcome being what run returned or the EmulationFault it raised.
        The recorded run must not raise. new(baseline), when given, tells whether the scenario is
        one not swept before; if not, nothing is failed."""
        plan = FaultPlan(self.modules, functions=self.functions)
        baseline = run(plan)
        if new is not None and not new(baseline):
            return baseline
        self.scenarios += 1
        for function, reasons in plan.reasons.items():
            self.reasons[function] |= reasons
        targets = plan.targets()
        if self.log is not None:
            self.log(f"{name}: {len(targets)} calls to fail")
        for target in targets:
            faulted = FaultPlan(self.modules, target=target, functions=self.functions)
            try:
                outcome = run(faulted)
            except EmulationFault as fault:
                outcome = fault
            if faulted.failed is None:
                self.errors.append(f"{name}: {target[0]} at {target[1]}, call {target[2]}, was not reached again: "
                                   f"the scenario does not run the same way twice")
                continue
            self.calls_failed += 1
            self.sites.add(target[:2])
            self.failed_functions.add(target[0])
            for category, text in judge(baseline, outcome, faulted):
                self.findings.append(Finding(category, name, faulted.describe(), text))
        return baseline

    def never_failed(self):
        """{function: reasons} of every function reached and never failed."""
        return {function: sorted(reasons) for function, reasons in self.reasons.items()
                if function not in self.failed_functions}

    def count(self, category):
        return sum(f.category == category for f in self.findings)

    def closing_line(self):
        counts = ", ".join(f"{self.count(key)} {words}" for key, words in self.categories)
        return (f"{self.deliverable}: {self.scenarios} scenarios, {len(self.sites)} call sites, "
                f"{self.calls_failed} calls failed: {counts}")

    def report(self):
        """The report's lines: findings, errors, the functions never failed with their reasons,
        and the closing line."""
        lines = [str(finding) for finding in self.findings]
        lines += [f"sweep error: {error}" for error in self.errors]
        lines.append(f"Reached and never failed ({self.deliverable}):")
        for function, reasons in sorted(self.never_failed().items(), key=lambda item: item[0].split("!")[1].lower()):
            lines.append(f"  {function}: {'; '.join(reasons)}")
        lines.append(self.closing_line())
        return lines

    @property
    def clean(self):
        return not self.findings and not self.errors
