// The in-memory core on the largest mailbag a run accepts: loading the list
// lines and index records, sorting them, and writing the new list and index.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "in_memory.h"
#include "mailbag.h"
#include "record_store.h"
#include "rewrite.h"

namespace {

constexpr uint32_t COUNT = 14169;

// A list of COUNT lines in a dozen areas, about four messages a subject,
// half of them replies and a fifth in capitals, in no order.
struct BigMailbag {
  // Both strings grow in step, one line and twelve index bytes per message; the views below borrow
  // them and hold only while this object lives.
  std::string list;
  std::string index;
  BigMailbag() {
    const char* areas[] = {"GENERAL",  "LINUX",  "C_ECHO", "Fidonews", "HAM_RADIO", "OS2",
                           "DOS_HELP", "PASCAL", "TUB",    "WINDOWS",  "NET_DEV",   "ASTRONOMY"};
    const char* words[] = {"modem", "speed",    "question", "help",    "new",
                           "bbs",   "software", "upgrade",  "problem", "disk",
                           "error", "zmodem",   "packet",   "reader"};
    // A fixed seed gives the same mailbag on every run, so timings can be compared.
    uint64_t state = 1;
    auto next = [&state] {
      // The low bits of such a generator repeat after short periods, so only the top 31 are used.
      return (state = state * 6364136223846793005ULL + 1442695040888963407ULL) >> 33;
    };
    for (uint32_t i = 0; i < COUNT; i++) {
      uint64_t thread = next() % (COUNT / 4);
      std::string subject = next() % 2 ? "Re: " : "";
      // Words and area depend on the thread number alone, so its messages share a subject: thread
      // 20 gives indexes 6, 1 and 0, "software speed modem".
      for (int w = 0; w < 3; w++) subject += std::string(words[(thread >> (4 * w)) % 14]) + " ";
      if (next() % 5 == 0)
        for (char& c : subject) c = static_cast<char>(toupper(c));
      char line[128];
      // The longest line is 79 characters, so it fits with its line end; the subject is cut at 25,
      // "Re: " included.
      snprintf(line, sizeof line, "%-5u %-10s From: %-22s Subj: %.25s\r\n",
               static_cast<unsigned>(next() % 65536), areas[thread % 12], "A. Sender",
               subject.c_str());
      list += line;
      index.append(12, static_cast<char>(i));
    }
  }
  Bytes list_bytes() const {
    return {reinterpret_cast<const unsigned char*>(list.data()), list.size()};
  }
  Bytes index_bytes() const {
    return {reinterpret_cast<const unsigned char*>(index.data()), index.size()};
  }
};

const BigMailbag& mailbag() {
  // Built on the first call, then shared by the benchmarks.
  static BigMailbag bag;
  return bag;
}

void loaded(RecordStore* store) {
  allocate_record_store(COUNT, store);
  load_records(mailbag().list_bytes(), 1, mailbag().index_bytes(), COUNT, store);
}

void BM_Load(benchmark::State& state) {
  while (state.KeepRunning()) {
    RecordStore store;
    loaded(&store);
    benchmark::DoNotOptimize(store.entries.get());
  }
}
BENCHMARK(BM_Load);

void BM_Sort(benchmark::State& state) {
  RecordStore store;
  loaded(&store);
  std::vector<SortEntry> unsorted(store.entries.get(), store.entries.get() + store.count);
  while (state.KeepRunning()) {
    std::copy(unsorted.begin(), unsorted.end(), store.entries.get());
    sort_records(&store);
    benchmark::DoNotOptimize(store.entries.get());
  }
}
BENCHMARK(BM_Sort);

void BM_Write(benchmark::State& state) {
  RecordStore store;
  loaded(&store);
  sort_records(&store);
  // The pass spends the entries: each time it starts from the sorted ones.
  std::vector<SortEntry> sorted(store.entries.get(), store.entries.get() + store.count);
  while (state.KeepRunning()) {
    std::copy(sorted.begin(), sorted.end(), store.entries.get());
    Buffer list, index;
    write_records(&store, &list, &index);
    benchmark::DoNotOptimize(list.data.get());
  }
}
BENCHMARK(BM_Write);

}  // namespace

BENCHMARK_MAIN();
