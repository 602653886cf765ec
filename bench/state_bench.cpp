// One page load whose scripts set 50 state values: 50 queued state-database
// actions and one pageloads row (with its detailed-log line).
//
//   BM_PageCallerSide      what the request worker (and the page-log thread)
//                          spend queueing; the databases work behind it
//   BM_PageUntilWritten    from the first setState until both databases have
//                          run every action of the page
//   BM_SetState            one setState, caller side
#include <benchmark/benchmark.h>

#include "state/page_log.hpp"
#include "state/session_state.hpp"
#include "state/state_store.hpp"
#include "support/fake_databases.hpp"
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

}  // namespace
}  // namespace brackwen

BENCHMARK_MAIN();
