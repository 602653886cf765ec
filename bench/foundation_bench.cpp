// Writing and reading page texts in the value notation, and matching a page.
#include <benchmark/benchmark.h>

#include <random>

#include "zoz/util.hpp"
#include "zoz/value_text.hpp"

namespace {

// A 100 KB page like the game sends: mostly markup, some UTF-8, a few controls.
std::string makePage(size_t size) {
  std::mt19937 rng(42);
  const std::string pieces[] = {"<td class=small>", "<a href=\"adventure.php?snarfblat=", "123\">", "Caf\xc3\xa9 ",
                                "</a></td>\n",      "<b>You win the fight!</b>\r\n",     "\t", "\"quoted\" \\ "};
  std::string page;
  while (page.size() < size) page += pieces[rng() % std::size(pieces)];
  page.resize(size);
  return page;
}

void BM_WritePageText(benchmark::State& state) {
  std::string page = makePage(100 * 1024);
  for (auto _ : state) {
    std::string out = brackwen::vt::show(page);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_WritePageText);

void BM_ReadPageText(benchmark::State& state) {
  std::string written = brackwen::vt::show(makePage(100 * 1024));
  for (auto _ : state) {
    auto back = brackwen::maybeRead<std::string>(written);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100 * 1024);
}
BENCHMARK(BM_ReadPageText);

void BM_GetMatchGroupsOverPage(benchmark::State& state) {
  std::string page = makePage(100 * 1024);
  for (auto _ : state) {
    auto m = brackwen::getMatchGroups("snarfblat=([0-9]+)\">", page);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_GetMatchGroupsOverPage);

// The notation reader on 1 MB of hostile text: it must stay linear in the
// text's length however the parentheses nest.
std::string hostileNotation(int which) {
  const size_t size = 1 << 20;
  std::string out;
  switch (which) {
    case 0:  // parentheses that never close, where a pair should be
      out = "[" + std::string(size, '(');
      break;
    case 1:  // pairs wrapped 500 deep, one after another in a list
    {
      std::string one = std::string(500, '(') + "(\"a\",\"b\")" + std::string(500, ')');
      out = "[";
      while (out.size() < size) out += one + ",";
      out += one + "]";
      break;
    }
    default:  // a wrapped pair whose text never ends
      out = "[((\"";
      out.resize(size, 'x');
      break;
  }
  return out;
}

void BM_ReadHostileNotation(benchmark::State& state) {
  static const char* labels[] = {"open parentheses", "deeply wrapped pairs", "unterminated text"};
  state.SetLabel(labels[state.range(0)]);
  std::string text = hostileNotation(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brackwen::maybeRead<brackwen::Params>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadHostileNotation)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
