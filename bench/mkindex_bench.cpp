// mkindex_bench: how fast mkindex builds indexes, against the floor for the
// same work.
//
//   mkindex_bench [RECORDS] [RUNS]      (defaults 1000000 and 3)
//
// It writes a deterministic table (NAME C 20, CODE C 8, PRICE N 10 2, BORN D 8,
// with duplicates, blanks and deleted records), runs the built mkindex on it as
// a user would for each key, and measures the floor in-process: read the
// table once, extract the keys, sort them. Per case it prints the records, the
// median wall seconds, records per second, the peak memory of the mkindex
// process and the ratio to the floor. After the NAME case it times the built
// ndxcheck checking that case's index against the table, beside the time
// mkindex took to build it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "indexer/sample_table.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t HEADER = 32 + 32 * 4 + 1;
constexpr uint32_t RECORD = 1 + 20 + 8 + 10 + 8;
constexpr int NAME_AT = 1, CODE_AT = 21, PRICE_AT = 29, BORN_AT = 39;

struct bench_case {
  const char* label;
  std::vector<std::string> keys;
};

struct run_stats {
  double seconds;
  long peak_kb;
  int status;
};

// Runs a program (args[0]) in dir, its output thrown away; returns wall time
// and peak RSS.
run_stats run_in(const fs::path& dir, std::vector<std::string> args) {
  std::fflush(stdout);  // the child must not inherit unwritten output
  auto start = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  return {secs, ru.ru_maxrss, WIFEXITED(st) ? WEXITSTATUS(st) : 128};
}

// Runs mkindex in dir with the given pairs, into k0.ndx, k1.ndx, ...
run_stats run_mkindex(const std::string& mkindex, const fs::path& dir,
                      const std::vector<std::string>& keys) {
  std::vector<std::string> args = {mkindex, "bench"};
  for (size_t i = 0; i < keys.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "k%zu.ndx", i);
    fs::remove(dir / name);
    args.push_back(name);
    args.push_back(keys[i]);
  }
  return run_in(dir, args);
}

double julian_of(const char* p) {
  int y = 0, m = 0, d = 0;
  char buf[9];
  std::memcpy(buf, p, 8);
  buf[8] = 0;
  if (std::sscanf(buf, "%4d%2d%2d", &y, &m, &d) != 3) return 1720995.0;
  // Days from the civil calendar (proleptic Gregorian), as a Julian day number.
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return double(era * 146097 + doe) + 1721119.5 + 0.5;
}

// The floor: read the table once, extract every case's keys, sort them.
double floor_seconds(const fs::path& table, const std::vector<std::string>& keys) {
  auto start = clock_type::now();
  FILE* f = std::fopen(table.c_str(), "rb");
  std::vector<char> data(fs::file_size(table));
  size_t got = std::fread(data.data(), 1, data.size(), f);
  std::fclose(f);
  size_t n = got > HEADER ? (got - HEADER) / RECORD : 0;
  for (const auto& key : keys) {
    const char* base = data.data() + HEADER;
    if (key == "PRICE" || key == "BORN") {
      std::vector<std::pair<double, uint32_t>> v(n);  // ties keep record order
      for (size_t i = 0; i < n; ++i) {
        const char* r = base + i * RECORD;
        double x;
        if (key == "PRICE") {
          char buf[11];
          std::memcpy(buf, r + PRICE_AT, 10);
          buf[10] = 0;
          x = std::strtod(buf, nullptr);
        } else {
          x = julian_of(r + BORN_AT);
        }
        v[i] = {x, uint32_t(i + 1)};
      }
      std::sort(v.begin(), v.end());
    } else {
      // Fixed-width keys in one flat block, sorted through an array of
      // record numbers (ties in record order, as the index keeps them).
      size_t len = key == "NAME" ? 20 : key == "UPPER(NAME)+CODE" ? 28 : 1;
      std::vector<char> flat(n * len);
      for (size_t i = 0; i < n; ++i) {
        const char* r = base + i * RECORD;
        char* k = flat.data() + i * len;
        std::memcpy(k, r + (len == 1 ? CODE_AT : NAME_AT), len);
        if (len == 28)
          for (size_t j = 0; j < 20; ++j) k[j] = char(std::toupper(uint8_t(k[j])));
      }
      std::vector<uint32_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
      const char* kd = flat.data();
      std::sort(order.begin(), order.end(), [kd, len](uint32_t a, uint32_t b) {
        int c = std::memcmp(kd + a * len, kd + b * len, len);
        return c < 0 || (c == 0 && a < b);
      });
    }
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (runs < 1) runs = 1;
  fs::path self = fs::canonical("/proc/self/exe");
  std::string mkindex = (self.parent_path().parent_path() / "indexer" / "mkindex").string();
  if (const char* m = std::getenv("MKINDEX")) mkindex = m;
  std::string ndxcheck = (self.parent_path().parent_path() / "ndxcheck" / "ndxcheck").string();
  if (const char* m = std::getenv("NDXCHECK")) ndxcheck = m;
  fs::path dir = fs::temp_directory_path() / ("mkindex-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (!write_sample_table((dir / "bench.dbf").string(), records)) {
    std::perror("bench.dbf");
    return 1;
  }
  const std::vector<bench_case> cases = {
      {"NAME", {"NAME"}},
      {"PRICE", {"PRICE"}},
      {"BORN", {"BORN"}},
      {"UPPER(NAME)+CODE", {"UPPER(NAME)+CODE"}},
      {"one letter", {"SUBSTR(CODE,1,1)"}},
      {"all four", {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE"}},
  };
  std::printf("%-18s %10s %9s %12s %9s %9s %7s\n", "case", "records", "seconds", "records/s",
              "peak MB", "floor s", "ratio");
  int failures = 0;
  for (const auto& c : cases) {
    std::vector<double> times, floors;
    long peak = 0;
    int status = 0;
    for (int i = 0; i < runs; ++i) {
      run_stats s = run_mkindex(mkindex, dir, c.keys);
      times.push_back(s.seconds);
      peak = std::max(peak, s.peak_kb);
      status |= s.status;
      std::vector<std::string> floor_keys;
      for (const auto& k : c.keys) floor_keys.push_back(k == "SUBSTR(CODE,1,1)" ? "1" : k);
      floors.push_back(floor_seconds(dir / "bench.dbf", floor_keys));
    }
    double t = median(times), fl = median(floors);
    std::printf("%-18s %10u %9.3f %12.0f %9.1f %9.3f %7.2f%s\n", c.label, records, t,
                t > 0 ? records / t : 0.0, double(peak) / 1024.0, fl, fl > 0 ? t / fl : 0.0,
                status ? "  (mkindex failed)" : "");
    std::fflush(stdout);
    failures += status != 0;
    if (std::strcmp(c.label, "NAME") == 0) {
      // The check of the index just built, beside its build time.
      std::vector<double> checks;
      long check_peak = 0;
      int check_status = 0;
      for (int i = 0; i < runs; ++i) {
        run_stats s = run_in(dir, {ndxcheck, "bench", "k0.ndx"});
        checks.push_back(s.seconds);
        check_peak = std::max(check_peak, s.peak_kb);
        check_status |= s.status;
      }
      double ct = median(checks);
      std::printf("%-18s %10u %9.3f %12.0f %9.1f   (mkindex %.3f s to build it: %.2f of that)%s\n",
                  "ndxcheck NAME", records, ct, ct > 0 ? records / ct : 0.0, double(check_peak) / 1024.0, t,
                  t > 0 ? ct / t : 0.0, check_status ? "  (ndxcheck failed)" : "");
      std::fflush(stdout);
      failures += check_status != 0;
    }
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
