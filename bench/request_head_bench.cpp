// Parsing cost of a typical request head: a GET with five header lines, as a
// browser or curl would send it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>

#include "http/request_head.h"

namespace notesd::http {
namespace {

// Times findHeadEnd and parseHead separately over the same constant bytes, so their rates can be
// compared directly. The empty line closing the text is what ends an HTTP head; without it both
// would be timed on an unfinished one.
constexpr std::string_view kTypicalGet =
    "GET /get?user=ann&max=20 HTTP/1.1\r\n"
    "Host: localhost:3000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void BM_FindHeadEnd(benchmark::State& state) {
  for (auto _ : state) {
    HeadEnd end = findHeadEnd(kTypicalGet);
    // Keeps the compiler from dropping the call, as nothing else reads the result.
    benchmark::DoNotOptimize(end);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTypicalGet.size()));
}
BENCHMARK(BM_FindHeadEnd);

void BM_ParseHead(benchmark::State& state) {
  for (auto _ : state) {
    ParsedHead parsed = parseHead(kTypicalGet);
    benchmark::DoNotOptimize(parsed);
  }
  // Set once after the timed loop: iterations times the head's size, which the library turns into
  // bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kTypicalGet.size()));
}
BENCHMARK(BM_ParseHead);

}  // namespace
}  // namespace notesd::http

BENCHMARK_MAIN();
