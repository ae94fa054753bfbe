// Benchmarks of search and replace and line breaking on 1 MiB of text, each beside a plain
// std::string find-and-append version of the same rule run on the same input, with a table of
// our time over the baseline's (best of interleaved rounds). Both sides write into memory kept
// from the previous iteration: the host allocates our result, and fresh pages would otherwise
// make allocator behaviour the bulk of what is measured.
#include "text.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "best_of.h"

namespace {

constexpr std::size_t kTextBytes = 1u << 20;

// Deterministic prose-like text: words of 1 to 9 letters from a small vocabulary, blanks
// between them, and `marker` placed every `markerEvery` bytes when given.
std::string MakeText(std::string_view marker = {}, std::size_t markerEvery = 0) {
  static constexpr std::string_view kWords[] = {
      "the",    "quick", "brown",   "fox", "jumps",   "over",   "lazy", "dog",    "and", "a",
      "ledger", "entry", "balance", "of",  "account", "posted", "to",   "period", "is",  "tax",
  };
  std::string text;
  text.reserve(kTextBytes + 64);
  std::uint32_t state = 12345;
  std::size_t nextMarker = markerEvery;
  while (text.size() < kTextBytes) {
    if (markerEvery != 0 && text.size() >= nextMarker) {
      text += marker;
      text += ' ';
      nextMarker += markerEvery;
      continue;
    }
    state = state * 1664525u + 1013904223u;
    text += kWords[(state >> 16) % std::size(kWords)];
    text += ' ';
  }
  text.resize(kTextBytes);
  return text;
}

// ---- Search and replace ----

void BaselineReplace(std::string_view source, std::string_view search, std::string_view replacement,
                     std::string& out) {
  out.clear();
  std::size_t from = 0;
  for (std::size_t at = source.find(search); at != std::string_view::npos; at = source.find(search, from)) {
    out.append(source.substr(from, at - from));
    out.append(replacement);
    from = at + search.size();
  }
  out.append(source.substr(from));
}

struct ReplaceInput {
  std::string source;
  std::string_view search;
  std::string_view replacement;
};

// sparse: 16 occurrences of a word found nowhere else; dense: the commonest word (about one
// in 30 bytes); single: one letter, about one in 9 bytes.
const ReplaceInput& Input(int kind) {
  static const ReplaceInput inputs[] = {
      {MakeText("reconciliation", kTextBytes / 16), "reconciliation", "settlement"},
      {MakeText(), "the", "THE"},
      {MakeText(), "e", "[e]"},
  };
  return inputs[kind];
}

const char* const kReplaceLabels[] = {"sparse", "dense", "single-letter"};

void BM_SearchAndReplace(benchmark::State& state) {
  const ReplaceInput& in = Input(static_cast<int>(state.range(0)));
  state.SetLabel(kReplaceLabels[state.range(0)]);
  std::string out(text::SearchAndReplaceSize(in.source, in.search, in.replacement), '\0');
  {
    std::string expected;
    BaselineReplace(in.source, in.search, in.replacement, expected);
    text::SearchAndReplaceWrite(in.source, in.search, in.replacement, out.data(),
                                static_cast<std::uint32_t>(out.size()));
    if (out.size() != expected.size() + 1 || out.compare(0, expected.size(), expected) != 0) {
      state.SkipWithError("result differs from the baseline");
      return;
    }
  }
  for (auto _ : state) {
    const std::uint32_t size = text::SearchAndReplaceSize(in.source, in.search, in.replacement);
    text::SearchAndReplaceWrite(in.source, in.search, in.replacement, out.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.source.size()));
}

void BM_SearchAndReplaceBaseline(benchmark::State& state) {
  const ReplaceInput& in = Input(static_cast<int>(state.range(0)));
  state.SetLabel(kReplaceLabels[state.range(0)]);
  std::string out;
  for (auto _ : state) {
    BaselineReplace(in.source, in.search, in.replacement, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.source.size()));
}

BENCHMARK(BM_SearchAndReplace)->DenseRange(0, 2)->Apply(bench::WithMinimum);
BENCHMARK(BM_SearchAndReplaceBaseline)->DenseRange(0, 2)->Apply(bench::WithMinimum);

// ---- Line breaking ----

// The same rule with std::string searches: a CR within the width ends the line with the
// character after it; otherwise the last blank within the width (never the first character
// after an inserted break) becomes CR LF; a run without one stays whole to its next blank.
void BaselineLineBreak(std::string_view s, std::size_t width, std::string& out) {
  out.clear();
  std::size_t line = 0;
  std::size_t first = 0;  // 1 after an inserted break: that character is never examined
  auto endAtCr = [&](std::size_t cr) {
    const std::size_t end = cr + 2 < s.size() ? cr + 2 : s.size();
    out.append(s.substr(line, end - line));
    line = end;
    first = 0;
  };
  auto breakAt = [&](std::size_t blank) {
    out.append(s.substr(line, blank - line));
    out.append("\r\n");
    line = blank + 1;
    first = 1;
  };
  while (line < s.size()) {
    const std::string_view window = s.substr(line + first, width + 1 - first);
    const std::size_t cr = window.find('\r');
    if (cr != std::string_view::npos) {
      endAtCr(line + first + cr);
      continue;
    }
    if (s.size() - line <= width) break;
    const std::size_t blank = window.rfind(' ');
    if (blank != std::string_view::npos) {
      breakAt(line + first + blank);
      continue;
    }
    const std::size_t next = s.find_first_of(" \r", line + width + 1);
    if (next == std::string_view::npos) break;
    if (s[next] == '\r') {
      endAtCr(next);
    } else {
      breakAt(next);
    }
  }
  out.append(s.substr(line));
}

void BM_LineBreak(benchmark::State& state) {
  static const std::string source = MakeText();
  const auto width = static_cast<std::int32_t>(state.range(0));
  std::string out(text::LineBreakSize(source.size(), width), '\0');
  {
    std::string expected;
    BaselineLineBreak(source, static_cast<std::size_t>(width), expected);
    text::LineBreakWrite(source, width, out.data(), static_cast<std::uint32_t>(out.size()));
    if (out.compare(0, out.find('\0'), expected) != 0) {
      state.SkipWithError("result differs from the baseline");
      return;
    }
  }
  for (auto _ : state) {
    const std::uint32_t size = text::LineBreakSize(source.size(), width);
    text::LineBreakWrite(source, width, out.data(), size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_LineBreakBaseline(benchmark::State& state) {
  static const std::string source = MakeText();
  const auto width = static_cast<std::size_t>(state.range(0));
  std::string out;
  for (auto _ : state) {
    BaselineLineBreak(source, width, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// Width 72: a break every line of prose; width 8: a break after nearly every word.
BENCHMARK(BM_LineBreak)->Arg(72)->Arg(8)->Apply(bench::WithMinimum);
BENCHMARK(BM_LineBreakBaseline)->Arg(72)->Arg(8)->Apply(bench::WithMinimum);

// One row per pair of benchmarks that ran: our time, the baseline's, and the ratio.
void PrintRatio(const bench::BestTimes& best, const char* label, const std::string& ours,
                const std::string& baseline) {
  const auto oursAt = best.find(ours);
  const auto baselineAt = best.find(baseline);
  if (oursAt == best.end() || baselineAt == best.end()) return;
  std::printf("| %s | %.0f | %.0f | %.2f |\n", label, oursAt->second / 1e3, baselineAt->second / 1e3,
              oursAt->second / baselineAt->second);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BestTimes best = bench::RunBestOf(argc, argv);
  std::printf("\nBest of the rounds, CPU us per 1 MiB; ratio = ours / std::string baseline\n\n");
  std::printf("| case | ours | baseline | ratio |\n|---|---:|---:|---:|\n");
  for (int kind = 0; kind < 3; ++kind) {
    const std::string arg = "/" + std::to_string(kind);
    PrintRatio(best, (std::string("search and replace, ") + kReplaceLabels[kind]).c_str(),
               "BM_SearchAndReplace" + arg, "BM_SearchAndReplaceBaseline" + arg);
  }
  for (const int width : {72, 8}) {
    const std::string arg = "/" + std::to_string(width);
    PrintRatio(best, ("line break, width " + std::to_string(width)).c_str(), "BM_LineBreak" + arg,
               "BM_LineBreakBaseline" + arg);
  }
  return 0;
}
