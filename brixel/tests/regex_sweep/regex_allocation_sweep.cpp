// regex_allocation_sweep: the GNU regex that gnuregex.dll ships (gnulib with our patch), built for
// this machine with ASan, UBSan and LeakSanitizer, called as WinApiPatternSearch calls it
// (REG_EXTENDED, one match slot, no execution flags), with each allocation of regcomp and then of
// regexec failed in turn. malloc, calloc, realloc and free reach the library through the linker's
// --wrap, so only its own allocations are counted and failed.
//
// A failed run must give the fault-free run's answer or REG_ESPACE (a compile that succeeds must
// then search as the fault-free one does), and leave no block allocated after regfree (or after the
// failed regcomp). A sanitizer report ends the run at once.
#define regcomp rpl_regcomp
#define regexec rpl_regexec
#define regfree rpl_regfree
#include <regex.h>

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}

namespace {

long g_calls;   // allocations asked for since the counter was last set to 0
long g_failAt;  // the allocation that fails (1 is the first), 0 for none
long g_live;    // blocks handed out and not yet freed

bool g_stacks;  // print where each failed allocation was asked for (for a finding's cause)

bool FailsNow() {
  if (++g_calls != g_failAt) return false;
  if (g_stacks) __sanitizer_print_stack_trace();
  return true;
}

}  // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
  if (FailsNow()) return nullptr;
  void* block = __real_malloc(size);
  if (block != nullptr) ++g_live;
  return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (FailsNow()) return nullptr;
  void* block = __real_calloc(count, size);
  if (block != nullptr) ++g_live;
  return block;
}

// A failed realloc leaves the old block as it was; realloc(block, 0) frees it.
void* __wrap_realloc(void* block, std::size_t size) {
  if (FailsNow()) return nullptr;
  void* moved = __real_realloc(block, size);
  if (block == nullptr && moved != nullptr) ++g_live;
  if (block != nullptr && size == 0 && moved == nullptr) --g_live;
  return moved;
}

void __wrap_free(void* block) {
  if (block != nullptr) --g_live;
  __real_free(block);
}

}  // extern "C"

namespace {

struct Answer {
  int compiled;  // regcomp's code
  int searched;  // regexec's code (when compiled is 0)
  regoff_t start, end;
};

bool operator==(const Answer& a, const Answer& b) {
  if (a.compiled != b.compiled) return false;
  if (a.compiled != 0) return true;
  if (a.searched != b.searched) return false;
  return a.searched != 0 || (a.start == b.start && a.end == b.end);
}

// One pattern search as the export runs it; failCompile / failSearch: the allocation of that call
// that fails (0: none). *compileCalls and *searchCalls get the allocations each call asked for.
Answer Search(const char* pattern, const char* text, long failCompile, long failSearch, long* compileCalls,
              long* searchCalls) {
  Answer answer = {0, 0, -1, -1};
  regex_t compiled;
  g_calls = 0;
  g_failAt = failCompile;
  answer.compiled = regcomp(&compiled, pattern, REG_EXTENDED);
  *compileCalls = g_calls;
  *searchCalls = 0;
  g_failAt = 0;
  if (answer.compiled != 0) return answer;
  regmatch_t match[1] = {{-1, -1}};
  g_calls = 0;
  g_failAt = failSearch;
  answer.searched = regexec(&compiled, text, 1, match, 0);
  *searchCalls = g_calls;
  g_failAt = 0;
  regfree(&compiled);
  answer.start = match[0].rm_so;
  answer.end = match[0].rm_eo;
  return answer;
}

// ---- The corpus ----

struct Case {
  const char* pattern;
  const char* text;
};

// Back-references (single, repeated, nested, several), alternation, groups in groups, repetition,
// bracket expressions, anchors and invalid patterns, each on a text where it matches, matches late
// or not at all.
const Case kCases[] = {
    {"(a)\\1", "xaay"},
    {"(a)\\1", "abab"},
    {"(a|b)\\1+", "abbbx"},
    {"(x)(y)\\2\\1", "zxyyxz"},
    {"((a)b)\\2\\1", "ababaabz"},
    {"(a*)\\1b", "aaaab"},
    {"([a-c]+)x\\1", "abxcabcxabd abcxabc"},
    {"(a)(b)(c)(d)\\4\\3\\2\\1", "abcddcba"},
    {"(a|b)*\\1", "abab"},
    {"^(.+)\\1$", "abcabc"},
    {"(ab)\\1(c)\\2", "xababcc"},  // the search goes on from the back-reference's end
    {"(a)\\1(b+)\\2", "aabbbb"},
    {"(ab|a)(c|bcd)", "xabcd"},
    {"cat|dog|bird", "a bird"},
    {"cat|dog|bird", "a fish"},
    {"((a(b))c)+", "zabcabcz"},
    {"(((x)))y|z", "wxy"},
    {"colou?r", "the colour"},
    {"ab+c*", "xabbbcc"},
    {"a{0}b", "ab"},
    {"a{1,}b", "caaab"},
    {"(ab){2,4}", "abababababab"},
    {"(a|b){2,5}c", "ababbac"},
    {"x{100}", "xxxx"},
    {"(ab|cd){0,3}e", "abcde"},
    {"[a-z]+", "123abc456"},
    {"[[:digit:]]+", "abc 2024 x"},
    {"[^0-9 ]+", "12 ab 34"},
    {"[]a]+", "b]a]c"},
    {"[^]a]", "]]ab"},
    {"[[:alpha:][:space:]-]+$", "12a b-c"},
    {"^abc", "abcabc"},
    {"abc$", "abcabc"},
    {"^$", ""},
    {"^(a|b)*$", "abba"},
    {"\\<ab\\>", "xab ab"},
    {"(a", "a"},
    {"a{2,1}", "aa"},
    {"[a", "a"},
    {"a\\", "a"},
    {"(a)\\2", "aa"},
    {"[[:nope:]]", "a"},
    {"a{99999}", "a"},
};

// Patterns over several of the parser's storage chunks of tree nodes (31 nodes on i686, 15 on
// x86-64): unit repeated from `from` to `to` times between prefix and suffix, on text: textUnit
// repeated as often, then textSuffix. A range of counts puts the nodes made last (by parse_dup_op,
// parse and lower_subexp) at each place of a chunk, so that one of them needs a new chunk.
struct LongCase {
  const char* prefix;
  const char* unit;
  int from, to;
  const char* suffix;
  const char* textUnit;
  const char* textSuffix;
};

const LongCase kLongCases[] = {
    {"", "a", 0, 40, "([0-9]+)", "a", "b1x1"},  // no match: the + must stay
    {"", "a", 0, 40, "[0-9]{2,3}", "a", "12"},
    {"[0-9]", "a", 0, 40, "", "a", "5"},  // the bracket set belongs to the dropped tree
    {"([0-9])", "a", 0, 40, "\\1", "5", "55"},
    {"", "a", 0, 40, "([0-9])[x-z]", "a", "5x"},  // a group lowered, a bracket after it
    {"", "a", 0, 40, "[0-9]|[x-z]", "a", "5"},    // the alternation's node made last
    {"", "x", 50, 50, "", "x", "xxxx"},
    {"(", "ab|", 60, 60, "c)+", "", "zabcab"},  // 200 tokens with alternation in a group
    {"", "(a)", 67, 67, "\\1", "", "aaaa"},     // 200 tokens of groups, then a back-reference
    {"", "[a-c]", 1000, 1000, "", "", "abc"},   // 1,000 tokens, no match
    {"(", "a", 997, 997, ")", "a", ""},         // 1,000 tokens, a match
    {"", "a", 100, 100, "(", "a", ""},          // invalid after several chunks
    {"(", "(b)", 40, 40, "", "", "b"},          // invalid: unclosed group after 120 tokens
};

char g_pattern[8192];
char g_text[8192];

// Writes prefix, count times unit, suffix into out (cut to its size).
const char* Repeat(char* out, std::size_t size, const char* prefix, const char* unit, int count,
                   const char* suffix) {
  std::size_t used = 0;
  auto append = [&](const char* piece) {
    const std::size_t n = std::strlen(piece);
    if (used + n >= size) return;
    std::memcpy(out + used, piece, n);
    used += n;
  };
  append(prefix);
  for (int i = 0; i < count; ++i) append(unit);
  append(suffix);
  out[used] = '\0';
  return out;
}

// ---- The sweep ----

long g_findings;

// The run under way, for a sanitizer report (which ends the program).
const char* g_runPattern = "";
const char* g_runCall = "";
long g_runFailed;

void SayRun() {
  std::fprintf(stderr, "the run: pattern %.60s%s, %s allocation %ld failed\n", g_runPattern,
               std::strlen(g_runPattern) > 60 ? "..." : "", g_runCall, g_runFailed);
}

void Report(const char* pattern, const char* call, long failed, const char* what, const Answer& got,
            const Answer& want) {
  ++g_findings;
  std::printf(
      "FINDING: %.60s%s: %s allocation %ld failed: %s (regcomp %d, regexec %d at %ld..%ld; fault-free "
      "regcomp %d, regexec %d at %ld..%ld)\n",
      pattern, std::strlen(pattern) > 60 ? "..." : "", call, failed, what, got.compiled, got.searched,
      static_cast<long>(got.start), static_cast<long>(got.end), want.compiled, want.searched,
      static_cast<long>(want.start), static_cast<long>(want.end));
  std::fflush(stdout);  // a sanitizer report ends the program without flushing
}

// Fails each allocation of regcomp, then of regexec; returns the number of failed runs.
long Sweep(const char* pattern, const char* text) {
  long compileCalls = 0, searchCalls = 0, dummy = 0;
  const long liveBefore = g_live;
  g_runPattern = pattern;
  g_runCall = "no";
  g_runFailed = 0;
  const Answer want = Search(pattern, text, 0, 0, &compileCalls, &searchCalls);
  if (g_live != liveBefore) Report(pattern, "no", 0, "blocks left allocated", want, want);
  long runs = 0;
  for (int call = 0; call < 2; ++call) {
    const long calls = call == 0 ? compileCalls : searchCalls;
    for (long failed = 1; failed <= calls; ++failed, ++runs) {
      const long live = g_live;
      g_runCall = call == 0 ? "regcomp" : "regexec";
      g_runFailed = failed;
      if (g_stacks) std::fprintf(stderr, "%s allocation %ld fails:\n", g_runCall, failed);
      const Answer got = call == 0 ? Search(pattern, text, failed, 0, &dummy, &dummy)
                                   : Search(pattern, text, 0, failed, &dummy, &dummy);
      const char* name = call == 0 ? "regcomp" : "regexec";
      if (g_live != live) {
        Report(pattern, name, failed, "blocks left allocated", got, want);
        g_live = live;
      }
      const bool outOfMemory =
          call == 0 ? got.compiled == REG_ESPACE : got.compiled == 0 && got.searched == REG_ESPACE;
      if (!outOfMemory && !(got == want)) Report(pattern, name, failed, "another answer", got, want);
    }
  }
  return runs;
}

}  // namespace

// regex_allocation_sweep [N [stacks]]: all patterns, or only the N-th (from 1; to see past a
// sanitizer report on an earlier one), with "stacks" the stack of each failed allocation.
int main(int argc, char** argv) {
  __sanitizer_set_death_callback(SayRun);
  const long only = argc > 1 ? std::atol(argv[1]) : 0;
  g_stacks = argc > 2 && std::strcmp(argv[2], "stacks") == 0;
  long runs = 0, patterns = 0;
  for (const Case& c : kCases) {
    if (++patterns == only || only == 0) runs += Sweep(c.pattern, c.text);
  }
  for (const LongCase& c : kLongCases) {
    for (int count = c.from; count <= c.to; ++count) {
      if (++patterns != only && only != 0) continue;
      runs += Sweep(Repeat(g_pattern, sizeof g_pattern, c.prefix, c.unit, count, c.suffix),
                    Repeat(g_text, sizeof g_text, "", c.textUnit, count, c.textSuffix));
    }
  }
  std::printf("%ld patterns, %ld runs with a failed allocation, %ld findings\n", patterns, runs, g_findings);
  std::fflush(stdout);
  __sanitizer_set_death_callback(nullptr);  // LeakSanitizer's report at exit comes after every run
  // A sweep that failed nothing tested nothing.
  if (runs == 0) return 1;
  return g_findings == 0 ? 0 : 1;
}
