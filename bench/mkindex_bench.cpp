// mkindex_bench: how fast mkindex builds indexes, against the floor for the
// same work.
//
//   mkindex_bench [RECORDS] [RUNS]      (defaults 1000000 and 3)
//
// It writes a deterministic table (NAME C 20, CODE C 8, PRICE N 10 2, BORN D 8,
// with duplicates, blanks and deleted records), runs the built mkindex on it as
// a user would for each key (among them a 100-byte key, 4 a block, and nine
// indexes at once), and measures two floors in-process: read the table once,
// extract the keys, sort them, all in memory; and the same inside mkindex's
// memory bound (the table read in chunks, the keys sorted in runs on disk
// and merged when they do not fit 96 MiB). Per case it prints the
// records, the median wall seconds, records per second, the peak memory of
// the mkindex process and the ratio to each floor. From 10,000,000 records
// only NAME, BORN, all four, the 100-byte key and nine keys are run. After
// the NAME case it times the built ndxcheck checking that case's index
// against the table, beside the time mkindex took to build it.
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

// The floors' keys: what each case's expression gives, as bytes that sort
// as its keys do (numbers as big-endian ordered bits), and their width.
constexpr const char* LONG_KEY = "LEFT(NAME+NAME+NAME+NAME+NAME,100)";
size_t key_width(const std::string& key) {
  if (key == "NAME") return 20;
  if (key == "UPPER(NAME)+CODE" || key == "DTOS(BORN)+NAME") return 28;
  if (key == "1") return 1;
  if (key == "STR(PRICE,10,2)") return 10;
  if (key == LONG_KEY) return 100;
  return 8;  // PRICE, BORN, CODE
}
bool numeric_key(const std::string& key) { return key == "PRICE" || key == "BORN"; }
// The value of a numeric key on record r.
double number_of(const std::string& key, const char* r) {
  if (key == "BORN") return julian_of(r + BORN_AT);
  char buf[11];
  std::memcpy(buf, r + PRICE_AT, 10);
  buf[10] = 0;
  return std::strtod(buf, nullptr);
}
void extract_key(const std::string& key, const char* r, uint8_t* k) {
  if (numeric_key(key)) {
    double x = number_of(key, r);
    uint64_t u;
    std::memcpy(&u, &x, 8);
    u = (u >> 63) ? ~u : u | (uint64_t(1) << 63);
    for (int i = 0; i < 8; ++i) k[i] = uint8_t(u >> (56 - 8 * i));
    return;
  }
  if (key == "1" || key == "CODE") {
    std::memcpy(k, r + CODE_AT, key_width(key));
  } else if (key == "DTOS(BORN)+NAME") {
    std::memcpy(k, r + BORN_AT, 8);
    std::memcpy(k + 8, r + NAME_AT, 20);
  } else if (key == "STR(PRICE,10,2)") {
    std::memcpy(k, r + PRICE_AT, 10);
  } else if (key == LONG_KEY) {
    for (size_t i = 0; i < 5; ++i) std::memcpy(k + 20 * i, r + NAME_AT, 20);
  } else {
    std::memcpy(k, r + NAME_AT, key_width(key));  // NAME, or UPPER(NAME)+CODE (CODE follows)
    if (key == "UPPER(NAME)+CODE")
      for (size_t j = 0; j < 20; ++j) k[j] = uint8_t(std::toupper(k[j]));
  }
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
    if (numeric_key(key)) {
      std::vector<std::pair<double, uint32_t>> v(n);  // ties keep record order
      for (size_t i = 0; i < n; ++i) v[i] = {number_of(key, base + i * RECORD), uint32_t(i + 1)};
      std::sort(v.begin(), v.end());
    } else {
      // Fixed-width keys in one flat block, sorted through an array of
      // record numbers (ties in record order, as the index keeps them).
      size_t len = key_width(key);
      std::vector<uint8_t> flat(n * len);
      for (size_t i = 0; i < n; ++i) extract_key(key, base + i * RECORD, flat.data() + i * len);
      std::vector<uint32_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
      const uint8_t* kd = flat.data();
      std::sort(order.begin(), order.end(), [kd, len](uint32_t a, uint32_t b) {
        int c = std::memcmp(kd + a * len, kd + b * len, len);
        return c < 0 || (c == 0 && a < b);
      });
    }
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Memory the external floor may hold for keys: with the table read in
// chunks, the process stays inside the 128 MB that mkindex must keep to.
constexpr size_t EXTERNAL_KEY_BYTES = size_t(96) << 20;

// The floor inside the memory bound: per key, the table read in chunks, the
// keys with their record numbers sorted in runs that fit the bound, the runs
// written to a file and merged (one run: sorted in memory, nothing written).
double external_floor_seconds(const fs::path& table, const std::vector<std::string>& keys) {
  auto start = clock_type::now();
  for (const auto& key : keys) {
    const size_t len = key_width(key), rec = len + 4;
    const size_t room = EXTERNAL_KEY_BYTES / (rec + 4);
    FILE* f = std::fopen(table.c_str(), "rb");
    std::vector<char> chunk(RECORD * 8192);
    (void)std::fread(chunk.data(), 1, HEADER, f);
    std::vector<uint8_t> run;
    run.reserve(room * rec);
    std::vector<uint32_t> order;
    FILE* runs = nullptr;
    std::vector<size_t> run_sizes;
    uint32_t recno = 0;
    std::vector<std::pair<uint64_t, uint32_t>> numbers;  // 8-byte keys sort as pairs
    auto sort_run = [&] {
      size_t n = run.size() / rec;
      if (len == 8) {
        numbers.resize(n);
        for (size_t i = 0; i < n; ++i) {
          uint64_t k = 0;
          for (size_t b = 0; b < 8; ++b) k = k << 8 | run[i * rec + b];
          numbers[i] = {k, uint32_t(i)};
        }
        std::sort(numbers.begin(), numbers.end());
        order.resize(n);
        for (size_t i = 0; i < n; ++i) order[i] = numbers[i].second;
        return;
      }
      order.resize(n);
      for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
      const uint8_t* d = run.data();
      std::sort(order.begin(), order.end(), [d, len, rec](uint32_t a, uint32_t b) {
        int c = std::memcmp(d + a * rec, d + b * rec, len);
        return c < 0 || (c == 0 && a < b);
      });
    };
    auto spill = [&] {
      sort_run();
      if (!runs) runs = std::tmpfile();
      for (uint32_t i : order) std::fwrite(run.data() + i * rec, 1, rec, runs);
      run_sizes.push_back(order.size());
      run.clear();
    };
    for (;;) {
      size_t got = std::fread(chunk.data(), 1, chunk.size(), f) / RECORD;
      if (got == 0) break;
      for (size_t i = 0; i < got; ++i) {
        if (run.size() == room * rec) spill();
        size_t at = run.size();
        run.resize(at + rec);
        extract_key(key, chunk.data() + i * RECORD, run.data() + at);
        ++recno;
        for (int b = 0; b < 4; ++b) run[at + len + size_t(b)] = uint8_t(recno >> (24 - 8 * b));
      }
    }
    std::fclose(f);
    if (!runs) {
      sort_run();
      continue;
    }
    spill();
    std::vector<uint8_t>().swap(run);
    // The merge: a buffer per run, the smallest head taken each time.
    struct head {
      std::vector<uint8_t> buf;
      size_t at = 0, end = 0, left, offset;
    };
    std::vector<head> heads(run_sizes.size());
    size_t offset = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
      heads[i].buf.resize(4096 * rec);
      heads[i].left = run_sizes[i];
      heads[i].offset = offset;
      offset += run_sizes[i] * rec;
    }
    auto fill = [&](head& h) {
      if (h.at < h.end) return true;
      if (h.left == 0) return false;
      size_t n = std::min<size_t>(h.left, 4096);
      std::fseek(runs, long(h.offset), SEEK_SET);
      (void)std::fread(h.buf.data(), 1, n * rec, runs);
      h.offset += n * rec;
      h.left -= n;
      h.at = 0;
      h.end = n * rec;
      return true;
    };
    auto greater = [&](size_t a, size_t b) {
      int c = std::memcmp(heads[a].buf.data() + heads[a].at, heads[b].buf.data() + heads[b].at, rec);
      return c > 0;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < heads.size(); ++i)
      if (fill(heads[i])) heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), greater);
    uint64_t checksum = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      head& h = heads[heap.back()];
      checksum += h.buf[h.at];
      h.at += rec;
      if (fill(h))
        std::push_heap(heap.begin(), heap.end(), greater);
      else
        heap.pop_back();
    }
    std::fclose(runs);
    if (checksum == 1) std::puts("");  // keeps the merge from being optimised away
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
  // The programs sit in the build's bin/, beside this program's folder.
  fs::path self = fs::canonical("/proc/self/exe");
  std::string mkindex = (self.parent_path().parent_path() / "bin" / "mkindex").string();
  if (const char* m = std::getenv("MKINDEX")) mkindex = m;
  std::string ndxcheck = (self.parent_path().parent_path() / "bin" / "ndxcheck").string();
  if (const char* m = std::getenv("NDXCHECK")) ndxcheck = m;
  fs::path dir = fs::temp_directory_path() / ("mkindex-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (!write_sample_table((dir / "bench.dbf").string(), records)) {
    std::perror("bench.dbf");
    return 1;
  }
  std::vector<bench_case> cases = {
      {"NAME", {"NAME"}},
      {"PRICE", {"PRICE"}},
      {"BORN", {"BORN"}},
      {"UPPER(NAME)+CODE", {"UPPER(NAME)+CODE"}},
      {"one letter", {"SUBSTR(CODE,1,1)"}},
      {"all four", {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE"}},
      // The memory bound's hardest cases: 4 keys a block, and nine indexes.
      {"100-byte key", {LONG_KEY}},
      {"nine keys",
       {"NAME", "PRICE", "BORN", "UPPER(NAME)+CODE", "SUBSTR(CODE,1,1)", "CODE", "DTOS(BORN)+NAME",
        "STR(PRICE,10,2)", LONG_KEY}},
  };
  // Ten million records and more: the cases of the goal there, as each
  // takes a minute or so.
  if (records >= 10000000)
    cases = {cases[0], cases[2], cases[5], cases[6], cases[7]};
  std::printf("%-18s %10s %9s %12s %9s %9s %7s %9s %7s\n", "case", "records", "seconds",
              "records/s", "peak MB", "floor s", "ratio", "ext fl s", "ratio");
  int failures = 0;
  for (const auto& c : cases) {
    std::vector<double> times, floors, external;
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
      external.push_back(external_floor_seconds(dir / "bench.dbf", floor_keys));
    }
    double t = median(times), fl = median(floors), ex = median(external);
    std::printf("%-18s %10u %9.3f %12.0f %9.1f %9.3f %7.2f %9.3f %7.2f%s\n", c.label, records, t,
                t > 0 ? records / t : 0.0, double(peak) / 1024.0, fl, fl > 0 ? t / fl : 0.0, ex,
                ex > 0 ? t / ex : 0.0, status ? "  (mkindex failed)" : "");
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
