// One page load whose scripts set 50 state values: 50 queued state-database
// actions and one pageloads row (with its detailed-log line).
//
//   BM_PageCallerSide      what the request worker (and the page-log thread)
//                          spend queueing; the databases work behind it
//   BM_PageUntilWritten    from the first setState until both databases have
//                          run every action of the page
//   BM_SetState            one setState, caller side
//
// And what a page's writes cost its answer, which waits for their commits:
//
//   BM_PageAnswered/N      N setState, then the wait before the answer
//                          (the commit of the last batch), for N = 0, 1, 50
//   BM_PageQueued/N        the same N setState without the wait: what the
//                          request worker spent before answers waited
#include <benchmark/benchmark.h>

#include "state/page_log.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "support/fake_databases.hpp"
#include "zoz/after_answer.hpp"
#include "zoz/util.hpp"

namespace brackwen {
namespace {

struct Page {
  fakes::TempDataDir dir;
  fakes::FakeDatabases dbs;
  std::string status = fakes::statusJson("Bench Hero", 11, 3, "f00dface", 1234, 300);
  fakes::FakeSession session{dbs, status};
  RefType ref = session.ref();
  std::string pageText = std::string(30000, 'x');
  std::string value = std::string(40, 'v');
  int64_t counter = 0;

  Page() {
    getStateRef(ref)->set(loadSessionState(ref));
    dbs.drain();
  }

  // The page's scripts set 50 values; then the page-load log entry.
  void load() {
    std::optional<State> before = getStateRef(ref)->get();
    for (int i = 0; i < 50; ++i) setState(ref, "day", "counter." + std::to_string(i), std::to_string(counter++));
    logPageLoad(ref, status, DateTime::local(wallNow()), before, mkuri("/adventure.php?snarfblat=15"), std::nullopt,
                mkuri("/fight.php"), pageText, status, getStateRef(ref)->get());
  }
  void finish() {
    dbs.drain();
    session.runLogActions();
  }
};

void BM_PageCallerSide(benchmark::State& st) {
  Page page;
  for (auto _ : st) {
    page.load();
    st.PauseTiming();
    page.finish();
    st.ResumeTiming();
  }
  st.SetLabel("50 setState + logPageLoad, queueing only");
}
BENCHMARK(BM_PageCallerSide)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PageUntilWritten(benchmark::State& st) {
  Page page;
  for (auto _ : st) {
    page.load();
    page.dbs.drain();
    st.PauseTiming();
    page.session.runLogActions();
    st.ResumeTiming();
  }
  st.SetLabel("50 state rows + 1 pageloads row on disk (WAL, synchronous=NORMAL)");
}
BENCHMARK(BM_PageUntilWritten)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SetState(benchmark::State& st) {
  Page page;
  int64_t i = 0;
  for (auto _ : st) {
    setState(page.ref, "day", "k", std::to_string(i++));
    if (i % 1000 == 0) {
      st.PauseTiming();
      page.dbs.drain();
      st.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SetState)->Unit(benchmark::kMicrosecond);

// One request of the page: a fresh record with its own AfterAnswer, as the
// server makes one per request.
RefType pageRequest(Page& page) {
  RefType ref = page.ref;
  ref.otherstuff.afteranswer = std::make_shared<AfterAnswer>(page.session.logChannel());
  return ref;
}

void BM_PageAnswered(benchmark::State& st) {
  Page page;
  const int writes = static_cast<int>(st.range(0));
  for (auto _ : st) {
    RefType ref = pageRequest(page);
    for (int i = 0; i < writes; ++i) setState(ref, "day", "counter." + std::to_string(i), std::to_string(page.counter++));
    auto failures = ref.otherstuff.afteranswer->waitForCommits();
    if (!failures.empty()) st.SkipWithError(failures.front().c_str());
  }
  st.SetLabel(std::to_string(writes) + " setState, answer after their commit");
}
BENCHMARK(BM_PageAnswered)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PageQueued(benchmark::State& st) {
  Page page;
  const int writes = static_cast<int>(st.range(0));
  for (auto _ : st) {
    RefType ref = pageRequest(page);
    for (int i = 0; i < writes; ++i) setState(ref, "day", "counter." + std::to_string(i), std::to_string(page.counter++));
    st.PauseTiming();
    page.dbs.drain();
    st.ResumeTiming();
  }
  st.SetLabel(std::to_string(writes) + " setState, no wait");
}
BENCHMARK(BM_PageQueued)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brackwen

BENCHMARK_MAIN();
