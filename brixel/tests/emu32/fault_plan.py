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
a middle one and at the last one too. A call site that only a failed run reaches (the clean-up
of an error path) is failed in a second round, the same way, in the run with that first failure;
the sweep stops there, at two failures in one run. The failure itself is the stub's declaration
(stubs.Fail: its result, its last error or errno, what else it does); a function that cannot
fail says why (never=...), and is listed, not failed. Machine-code stubs (memcpy, lstrlenA) are
such functions: each run notes that they are reached.

A judge compares each failed run with the recorded one (in the second round, with the run of
the first failure alone) and names what it finds, by category; the sweep counts the findings and
ends its report with one line for the deliverable.
"""
import collections

from unicorn import UC_HOOK_CODE
from unicorn import x86_const as X

from pe32_loader import EmulationFault, Module


def picks(occurrences):
    """The occurrences of a call site to fail: its first, a middle and its last."""
    return sorted({occurrences[0], occurrences[len(occurrences) // 2], occurrences[-1]})


class FaultPlan:
    """One run's plan, as m.fault_plan. Without a target it only records; with a target
    (function, site, occurrence) it fails that call, after failing the calls of `earlier` (the
    first round's failure, for a call site that only a failed run reaches). functions, when
    given, limits the functions failed (by name) to those; the others are still recorded as
    reached."""

    def __init__(self, modules, target=None, functions=None, earlier=()):
        self.modules = {name.lower() for name in modules}
        self.target = target
        self.earlier = tuple(earlier)
        self.earlier_failed = []                # the StubCalls of earlier failed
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
        if (stub.label, site, occurrence) in self.earlier:
            self.earlier_failed.append(m.calls[-1])
            return True
        if self.target == (stub.label, site, occurrence):
            self.failed, self.failed_at, self.failed_stub = m.calls[-1], len(m.calls) - 1, stub
            return True
        return False

    def attach(self, m):
        """Sets the plan on the machine, and notes arrivals at machine-code stubs."""
        m.fault_plan = self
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
        return [(function, site, n) for (function, site), occurrences in self.failable.items()
                for n in picks(occurrences)]

    @property
    def reached(self):
        return not self.earlier or len(self.earlier_failed) == len(self.earlier)

    def describe(self):
        def one(target):
            function, site, occurrence = target
            total = self.counts[(function, site)]
            return f"{function.split('!')[1]} at {site} (call {occurrence} of {total} there)"
        return "".join(one(target) + ", then " for target in self.earlier) + one(self.target)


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
        self.second_calls_failed = 0
        self.first_round_sites = set()     # (function, site) failed in a first round
        self.failed_functions = set()
        self.reached = set()               # (function, site) reached in any run
        self.reasons = collections.defaultdict(set)   # function reached -> why a call of it was not failed
        self.beyond = set()                # (function, site) first reached with two calls failed: not failed
        self.findings = []
        self.errors = []                   # the sweep itself went wrong (a run that is not repeatable)

    def run(self, name, run, judge, new=None):
        """Sweeps one scenario and returns the run without a fault. run(plan) returns what the
        run left or raises EmulationFault; judge(baseline, outcome, plan) returns [(category,
        text)] for a failed run, outcome being what run returned or the EmulationFault it raised,
        baseline the run without plan.failed's failure (in the second round, the run with the
        first failure alone). The recorded run must not raise. new(baseline), when given, tells
        whether the scenario is one not swept before; if not, nothing is failed."""
        plan = FaultPlan(self.modules, functions=self.functions)
        baseline = run(plan)
        if new is not None and not new(baseline):
            return baseline
        self.scenarios += 1
        self._note(plan)
        targets = plan.targets()
        if self.log is not None:
            self.log(f"{name}: {len(targets)} calls to fail")
        # Call sites that a failed run reaches and the run without a fault does not: each with
        # the first failure that led there, that run's plan and what it left.
        after_failure = {}
        self.first_round_sites |= {target[:2] for target in targets}
        for target in targets:
            faulted, outcome = self._fail(name, run, judge, baseline, target)
            if faulted is None or isinstance(outcome, EmulationFault):
                continue
            for key in faulted.failable:
                if key not in plan.failable and key not in after_failure:
                    after_failure[key] = (target, faulted, outcome)
        second = [(first, (*key, n), outcome) for key, (first, faulted, outcome) in after_failure.items()
                  for n in picks(faulted.failable[key])]
        if second and self.log is not None:
            self.log(f"{name}: {len(second)} calls to fail after another failed call")
        for first, target, outcome in second:
            faulted, _ = self._fail(name, run, judge, outcome, target, earlier=(first,))
            if faulted is not None:
                self.second_calls_failed += 1
                self.beyond |= {key for key in faulted.failable if key not in plan.failable and
                                key not in after_failure}
        return baseline

    def _note(self, plan):
        self.reached |= set(plan.counts)
        for function, reasons in plan.reasons.items():
            self.reasons[function] |= reasons

    def _fail(self, name, run, judge, baseline, target, earlier=()):
        """One failed run, judged: (its plan, what it left), or (None, None) where it did not
        reach the call to fail (a sweep error)."""
        faulted = FaultPlan(self.modules, target=target, functions=self.functions, earlier=earlier)
        try:
            outcome = run(faulted)
        except EmulationFault as fault:
            outcome = fault
        if faulted.failed is None or not faulted.reached:
            self.errors.append(f"{name}: {faulted.describe()} was not reached again: "
                               f"the scenario does not run the same way twice")
            return None, None
        self._note(faulted)
        self.calls_failed += 1
        self.sites.add(target[:2])
        self.failed_functions.add(target[0])
        for category, text in judge(baseline, outcome, faulted):
            self.findings.append(Finding(category, name, faulted.describe(), text))
        return faulted, outcome

    def never_failed(self):
        """{function: reasons} of every function reached and never failed."""
        return {function: sorted(reasons) for function, reasons in self.reasons.items()
                if function not in self.failed_functions}

    def count(self, category):
        return sum(f.category == category for f in self.findings)

    def coverage(self):
        """What was failed and what not, in numbers: the lines the texts quote."""
        per_function = collections.Counter(function.split("!")[1] for function, _ in self.sites)
        by_sites = ", ".join(f"{name} {n}" for name, n in sorted(per_function.items(), key=lambda i: (-i[1], i[0])))
        return [f"{self.deliverable}: call sites failed by function: {by_sites}",
                f"{self.deliverable}: {len(self.failed_functions)} functions failed at {len(self.sites)} call sites, "
                f"{len(self.sites - self.first_round_sites)} of them reached only after another failed call; "
                f"{self.second_calls_failed} of the {self.calls_failed} calls failed in the second round",
                f"{self.deliverable}: {len(self.reached - self.sites)} call sites reached and never failed, "
                f"{len(self.never_failed())} functions never failed (listed above)",
                f"{self.deliverable}: {len(self.beyond - self.sites)} call sites reached only with two calls failed, "
                f"not failed"]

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
        lines.append(f"Failed only after another failed call ({self.deliverable}):")
        lines += [f"  {function} at {site}" for function, site in sorted(self.sites - self.first_round_sites)]
        lines += self.coverage()
        lines.append(self.closing_line())
        return lines

    @property
    def clean(self):
        return not self.findings and not self.errors
