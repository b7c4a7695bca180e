// page_pool_bench: the cost of the page pool itself, with callbacks that do
// no I/O, for pools from the default 16 pages up to the largest capacity.
//
//   page_pool_bench
//
// Prints, per pool size: nanoseconds per fetch when every fetch hits, when
// about half of them miss (each miss reuses the least recently used page and
// writes it back when dirty), and the milliseconds pool_release takes for one
// of four clients that share the full pool.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "dbcore/page_pool.h"

namespace {

constexpr uint16_t PAGE_SIZE = 512;
constexpr double MIN_SECONDS = 0.3;  // per measurement
constexpr int BATCH = 10000;         // fetches between clock reads
constexpr int CLIENTS = 4;

void no_io(void*, uint8_t*, uint32_t) {}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Fetches random pages of [0, range) until MIN_SECONDS have passed; every
// fourth fetch is for writing. Returns nanoseconds per fetch.
double fetch_cost(pool_client* client, uint32_t range, std::mt19937& rng) {
  std::vector<uint32_t> order(BATCH);
  long fetches = 0;
  auto start = clock_type::now();
  double elapsed = 0;
  while (elapsed < MIN_SECONDS) {
    for (auto& p : order) p = uint32_t(rng() % range);
    for (int i = 0; i < BATCH; ++i) {
      if (i % 4 == 0)
        page_fetch_for_write(client, order[size_t(i)])[0] = 1;
      else
        page_fetch(client, order[size_t(i)]);
    }
    fetches += BATCH;
    elapsed = seconds_since(start);
  }
  return elapsed * 1e9 / double(fetches);
}

void measure(int16_t pages) {
  std::mt19937 rng(std::mt19937::result_type(static_cast<uint32_t>(pages)));
  uint32_t budget = uint32_t(pages) * PAGE_SIZE;

  page_pool* pool = pool_create(PAGE_SIZE, budget, 2);
  pool_client* client = pool_register(pool, nullptr, no_io, no_io);
  for (uint32_t p = 0; p < uint32_t(pages); ++p) page_fetch(client, p);
  double hits = fetch_cost(client, uint32_t(pages), rng);
  double misses = fetch_cost(client, uint32_t(pages) * 2, rng);
  pool_destroy(pool);

  pool = pool_create(PAGE_SIZE, budget, 2);
  pool_client* clients[CLIENTS];
  for (auto& c : clients) c = pool_register(pool, nullptr, no_io, no_io);
  for (uint32_t p = 0; p < uint32_t(pages); ++p) page_fetch_for_write(clients[p % CLIENTS], p);
  auto start = clock_type::now();
  pool_release(clients[0]);
  double release_ms = seconds_since(start) * 1e3;
  pool_destroy(pool);

  std::printf("%8d %14.1f %16.1f %20.3f\n", pages, hits, misses, release_ms);
}

}  // namespace

int main() {
  std::printf("%8s %14s %16s %20s\n", "pages", "hit ns/fetch", "mixed ns/fetch",
              "release 1 of 4, ms");
  for (int16_t pages : {int16_t(16), int16_t(256), int16_t(4096), int16_t(32767)}) measure(pages);
  return 0;
}
