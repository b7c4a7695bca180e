// build_ways_bench: what each way of filling the indexes costs, run
// in-process on one sample table of several indexes, so that the key passes
// can be weighed against the record by record build they fall back to.
//
//   build_ways_bench [records] [runs] [pool MiB ...]
//
// The key passes run only when the bulk build cannot: a table of 2^24
// records or more, or bulk memory or run files that cannot be had. At those
// sizes the indexes are far larger than the page pool; a smaller pool on a
// smaller table keeps that ratio (5 MiB at a million records is about the
// 80 MiB pool at 17 million). Prints, per pool, the median wall time of each
// way over the runs, and checks that every way wrote the same files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "indexer/build_strategies.h"
#include "indexer/mkindex_run.h"
#include "indexer/sample_table.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char* const KEYS[] = {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE"};
constexpr size_t KEY_COUNT = std::size(KEYS);

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run over the table in folder by way, with that pool; the seconds it
// took, or a negative number when it failed or another way filled the
// indexes. files gets the indexes' bytes.
double run_once(const fs::path& folder, build_path way, uint32_t pool,
                std::vector<std::string>& files) {
  std::vector<std::string> args = {"mkindex", (folder / "t").string()};
  for (size_t i = 0; i < KEY_COUNT; ++i) {
    fs::path index = folder / ("k" + std::to_string(i) + ".ndx");
    fs::remove(index);
    args.push_back(index.string());
    args.push_back(KEYS[i]);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::optional<build_path> ran;
  mkindex_options options;
  options.hints = nullptr;
  options.pool_budget = pool;
  options.build = way;
  options.built = &ran;
  FILE* out = std::fopen((folder / "out.txt").string().c_str(), "w");
  if (!out) return -1;
  auto start = clock_type::now();
  int status = mkindex_run(int(args.size()), argv.data(), out, options);
  double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::fclose(out);
  files.clear();
  for (size_t i = 0; i < KEY_COUNT; ++i)
    files.push_back(bytes_of(folder / ("k" + std::to_string(i) + ".ndx")));
  return status == 0 && ran == way ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<uint32_t> pools;
  for (int i = 3; i < argc; ++i) pools.push_back(uint32_t(std::strtoul(argv[i], nullptr, 10)) << 20);
  if (pools.empty()) pools = {5u << 20, BUILD_POOL_BUDGET};
  if (records == 0 || runs < 1) {
    std::fprintf(stderr, "usage: build_ways_bench [records] [runs] [pool MiB ...]\n");
    return 2;
  }
  fs::path folder = fs::temp_directory_path() / ("build_ways_bench-" + std::to_string(records));
  fs::create_directories(folder);
  if (!write_sample_table((folder / "t.dbf").string(), records)) {
    std::fprintf(stderr, "build_ways_bench: cannot write the table in %s\n", folder.string().c_str());
    return 1;
  }
  std::printf("%u records, %zu indexes (NAME, PRICE, BORN, UPPER(NAME)+CODE), median of %d\n",
              records, KEY_COUNT, runs);
  std::printf("%10s %18s %18s %18s %10s\n", "pool MiB", "record by record s", "key passes s",
              "bulk s", "passes/rec");
  int status = 0;
  const build_path ways[] = {build_path::RECORD_BY_RECORD, build_path::KEY_PASSES,
                             build_path::BULK};
  for (uint32_t pool : pools) {
    double median[3];
    std::vector<std::string> reference, files;
    for (size_t w = 0; w < 3; ++w) {
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) {
        double t = run_once(folder, ways[w], pool, files);
        if (t < 0) {
          std::fprintf(stderr, "build_ways_bench: way %zu failed\n", w);
          status = 1;
        }
        if (reference.empty()) reference = files;
        if (files != reference) {
          std::fprintf(stderr, "build_ways_bench: way %zu wrote other files\n", w);
          status = 1;
        }
        times.push_back(t);
      }
      std::sort(times.begin(), times.end());
      median[w] = times[times.size() / 2];
    }
    std::printf("%10u %18.3f %18.3f %18.3f %10.2f\n", pool >> 20, median[0], median[1], median[2],
                median[1] / median[0]);
    std::fflush(stdout);
  }
  fs::remove_all(folder);
  return status;
}
