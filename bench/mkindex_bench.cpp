// mkindex_bench: how fast mkindex builds indexes, against the floor for the
// same work.
//
//   mkindex_bench [RECORDS] [RUNS]      (defaults 1000000 and 3)
//
// It writes a deterministic table (NAME C 20, CODE C 8, PRICE N 10 2, BORN D 8,
// with duplicates, blanks and deleted records), runs the built mkindex on it as
// a user would for each key (among them a 100-byte key, 4 a block, and nine
// indexes at once), and measures three floors in-process: read the table once,
// extract the keys, sort them, all in memory, on one thread; the same on eight
// threads (each reading and extracting an eighth of the records and sorting
// its part, the parts then merged pairwise, every merge split over the
// threads); and the same as the first inside mkindex's memory bound (the
// table read in chunks, the keys sorted in runs on disk and merged when they
// do not fit 96 MiB). Per case it prints the records, the median wall
// seconds, records per second, the peak memory of the mkindex process and
// the ratio to each floor. From 10,000,000 records every case but the
// one-letter key is run. After the NAME case it times the
// built ndxcheck checking that case's index against the table, beside the
// time mkindex took to build it.
//
// mkindex runs with MKINDEX_PHASES=1, so that its standard error ends with
// the time of each phase of its build; a second table gives the median of
// each phase per case. A third runs every case again with mkindex held to
// CPUs 0 and 1 (as taskset -c 0,1 would), for a small machine; when
// MKINDEX_BASELINE names another mkindex (an older build), that one is run
// on the same two CPUs beside it, each run of one followed by a run of the
// other, and the ratio of the two is printed.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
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
#include <thread>
#include <utility>
#include <vector>

#include "indexer/sample_table.h"

extern char** environ;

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

// How a child runs: on every CPU or on CPUs 0 and 1 only, and where its
// standard error goes (this program's when empty).
struct child_setup {
  bool two_cpus = false;
  fs::path err_file;
};

// Runs a program (args[0]) in dir, its output thrown away, with
// MKINDEX_PHASES=1 in its environment; returns wall time and peak RSS.
run_stats run_in(const fs::path& dir, std::vector<std::string> args,
                 const child_setup& setup = {}) {
  // Made before the fork: the child only calls what is safe after it.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string phases = "MKINDEX_PHASES=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MKINDEX_PHASES=", 15) != 0) envp.push_back(*e);
  envp.push_back(phases.data());
  envp.push_back(nullptr);
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  std::fflush(stdout);  // the child must not inherit unwritten output
  // The child's peak counts the pages it had from this process before its
  // exec: the heap that the floors freed goes back to the system first.
  malloc_trim(0);
  if (!setup.err_file.empty()) fs::remove(setup.err_file);  // no line of an earlier run
  auto start = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (setup.two_cpus && sched_setaffinity(0, sizeof two, &two) != 0) _exit(125);
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    if (!setup.err_file.empty()) {
      int err = open(setup.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, 2) < 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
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
                      const std::vector<std::string>& keys, const child_setup& setup = {}) {
  std::vector<std::string> args = {mkindex, "bench"};
  for (size_t i = 0; i < keys.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "k%zu.ndx", i);
    fs::remove(dir / name);
    args.push_back(name);
    args.push_back(keys[i]);
  }
  return run_in(dir, args, setup);
}

// The split of a build as mkindex prints it on standard error: seconds per
// phase (read, evaluate, sort, merge, replay, write) and the worker threads.
constexpr int PHASES = 6;
struct phase_split {
  bool found = false;
  double seconds[PHASES] = {};
  int workers = 0;
};

phase_split read_phases(const fs::path& err_file) {
  phase_split p;
  FILE* f = std::fopen(err_file.c_str(), "r");
  if (!f) return p;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    double* s = p.seconds;
    if (std::sscanf(line,
                    "mkindex: phases: read %lf s, evaluate %lf s, sort %lf s, merge %lf s, "
                    "replay %lf s, write %lf s, workers %d",
                    &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &p.workers) == 7)
      p.found = true;
  }
  std::fclose(f);
  return p;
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

// The threads of the parallel floor.
constexpr unsigned FLOOR_THREADS = 8;

// Calls work(t) for t from 0 to threads - 1, each on a thread of its own
// (0 on the calling one), and waits for all.
template <typename Work>
void on_threads(unsigned threads, const Work& work) {
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back([&work, t] { work(t); });
  work(0);
  for (auto& th : others) th.join();
}

// Sorts v on `threads` threads (a power of two): each sorts a part, then
// rounds merge the parts pairwise, each merge split over as many threads as
// its parts had (at the points where the merged order crosses an even
// share of the output), so that every thread works until the last merge.
// REQUIRES: less is a strict total order on the items (no ties).
template <typename T, typename Less>
void parallel_sort(std::vector<T>& v, unsigned threads, Less less) {
  const size_t n = v.size();
  std::vector<size_t> bound(threads + 1);
  for (unsigned t = 0; t <= threads; ++t) bound[t] = n * t / threads;
  on_threads(threads, [&](unsigned t) {
    std::sort(v.begin() + long(bound[t]), v.begin() + long(bound[t + 1]), less);
  });
  std::vector<T> other(n);
  T* from = v.data();
  T* to = other.data();
  for (unsigned width = 1; width < threads; width *= 2) {
    on_threads(threads, [&](unsigned t) {
      const unsigned first = t / (2 * width) * (2 * width);
      const T* a = from + bound[first];
      const T* b = from + bound[first + width];
      const size_t a_len = bound[first + width] - bound[first];
      const size_t b_len = bound[first + 2 * width] - bound[first + width];
      // How many of a come among the first d items of the merge.
      auto split = [&](size_t d) {
        size_t lo = d > b_len ? d - b_len : 0, hi = std::min(d, a_len);
        while (lo < hi) {
          size_t mid = (lo + hi) / 2;
          if (less(b[d - mid - 1], a[mid]))
            hi = mid;
          else
            lo = mid + 1;
        }
        return lo;
      };
      const size_t share = t - first, shares = 2 * width, total = a_len + b_len;
      const size_t d0 = total * share / shares, d1 = total * (share + 1) / shares;
      const size_t i0 = split(d0), i1 = split(d1);
      std::merge(a + i0, a + i1, b + (d0 - i0), b + (d1 - i1), to + bound[first] + d0, less);
    });
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(other);
}

// The parallel floor: the same work as floor_seconds on FLOOR_THREADS
// threads, each reading an equal share of the records (its own reads of
// the file) and extracting their keys, then the keys sorted by
// parallel_sort.
double parallel_floor_seconds(const fs::path& table, const std::vector<std::string>& keys) {
  auto start = clock_type::now();
  const unsigned threads = FLOOR_THREADS;
  const size_t size = fs::file_size(table);
  const size_t n = size > HEADER ? (size - HEADER) / RECORD : 0;
  std::vector<size_t> bound(threads + 1);
  for (unsigned t = 0; t <= threads; ++t) bound[t] = n * t / threads;
  std::vector<char> data(size);
  int fd = open(table.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  on_threads(threads, [&](unsigned t) {
    size_t from = HEADER + bound[t] * RECORD, to = HEADER + bound[t + 1] * RECORD;
    while (from < to) {
      ssize_t got = pread(fd, data.data() + from, std::min<size_t>(to - from, 1 << 20), off_t(from));
      if (got <= 0) break;
      from += size_t(got);
    }
  });
  close(fd);
  const char* base = data.data() + HEADER;
  for (const auto& key : keys) {
    if (numeric_key(key)) {
      std::vector<std::pair<double, uint32_t>> v(n);
      on_threads(threads, [&](unsigned t) {
        for (size_t i = bound[t]; i < bound[t + 1]; ++i)
          v[i] = {number_of(key, base + i * RECORD), uint32_t(i + 1)};
      });
      parallel_sort(v, threads, std::less<>());
    } else {
      size_t len = key_width(key);
      std::vector<uint8_t> flat(n * len);
      std::vector<uint32_t> order(n);
      on_threads(threads, [&](unsigned t) {
        for (size_t i = bound[t]; i < bound[t + 1]; ++i) {
          extract_key(key, base + i * RECORD, flat.data() + i * len);
          order[i] = uint32_t(i);
        }
      });
      const uint8_t* kd = flat.data();
      parallel_sort(order, threads, [kd, len](uint32_t a, uint32_t b) {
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
    cases = {cases[0], cases[1], cases[2], cases[3], cases[5], cases[6], cases[7]};
  const fs::path err_file = dir / "mkindex.err";
  const child_setup all_cpus{false, err_file}, two_cpus{true, err_file};
  std::printf("%-18s %10s %9s %12s %9s %9s %7s %9s %7s %9s %7s\n", "case", "records", "seconds",
              "records/s", "peak MB", "floor s", "ratio", "ext fl s", "ratio", "8-thr s", "ratio");
  int failures = 0;
  std::vector<std::vector<phase_split>> splits(cases.size());
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const bench_case& c = cases[ci];
    std::vector<double> times, floors, external, parallel;
    long peak = 0;
    int status = 0;
    for (int i = 0; i < runs; ++i) {
      run_stats s = run_mkindex(mkindex, dir, c.keys, all_cpus);
      times.push_back(s.seconds);
      peak = std::max(peak, s.peak_kb);
      status |= s.status;
      splits[ci].push_back(read_phases(err_file));
      std::vector<std::string> floor_keys;
      for (const auto& k : c.keys) floor_keys.push_back(k == "SUBSTR(CODE,1,1)" ? "1" : k);
      floors.push_back(floor_seconds(dir / "bench.dbf", floor_keys));
      external.push_back(external_floor_seconds(dir / "bench.dbf", floor_keys));
      parallel.push_back(parallel_floor_seconds(dir / "bench.dbf", floor_keys));
    }
    double t = median(times), fl = median(floors), ex = median(external), pf = median(parallel);
    std::printf("%-18s %10u %9.3f %12.0f %9.1f %9.3f %7.2f %9.3f %7.2f %9.3f %7.2f%s\n", c.label,
                records, t, t > 0 ? records / t : 0.0, double(peak) / 1024.0, fl,
                fl > 0 ? t / fl : 0.0, ex, ex > 0 ? t / ex : 0.0, pf, pf > 0 ? t / pf : 0.0,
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

  // The phase split of the runs above: each phase's median over the runs.
  std::printf("\n%-18s %8s %8s %8s %8s %8s %8s %8s %8s\n", "phases (median s)", "read",
              "evaluate", "sort", "merge", "replay", "write", "sum", "workers");
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const std::vector<phase_split>& got = splits[ci];
    if (std::none_of(got.begin(), got.end(), [](const phase_split& p) { return p.found; })) {
      std::printf("%-18s   (no phase line from mkindex)\n", cases[ci].label);
      continue;
    }
    std::printf("%-18s", cases[ci].label);
    double sum = 0;
    for (int ph = 0; ph < PHASES; ++ph) {
      std::vector<double> v;
      for (const phase_split& p : got) v.push_back(p.seconds[ph]);
      double m = median(v);
      sum += m;
      std::printf(" %8.2f", m);
    }
    int workers = 0;
    for (const phase_split& p : got) workers = std::max(workers, p.workers);
    std::printf(" %8.2f %8d\n", sum, workers);
  }
  std::fflush(stdout);

  // Every case again on two CPUs, beside the baseline build when named.
  const char* baseline = std::getenv("MKINDEX_BASELINE");
  if (baseline && !*baseline) baseline = nullptr;
  std::printf("\n%-18s %10s %9s %12s %9s %8s", "on CPUs 0 and 1", "records", "seconds",
              "records/s", "peak MB", "workers");
  if (baseline) std::printf(" %10s %9s %7s", "base s", "base MB", "ratio");
  std::printf("\n");
  for (const bench_case& c : cases) {
    std::vector<double> times, base_times;
    long peak = 0, base_peak = 0;
    int status = 0, base_status = 0, workers = 0;
    for (int i = 0; i < runs; ++i) {
      run_stats s = run_mkindex(mkindex, dir, c.keys, two_cpus);
      times.push_back(s.seconds);
      peak = std::max(peak, s.peak_kb);
      status |= s.status;
      workers = std::max(workers, read_phases(err_file).workers);
      if (!baseline) continue;
      run_stats b = run_mkindex(baseline, dir, c.keys, two_cpus);
      base_times.push_back(b.seconds);
      base_peak = std::max(base_peak, b.peak_kb);
      base_status |= b.status;
    }
    double t = median(times);
    std::printf("%-18s %10u %9.3f %12.0f %9.1f %8d", c.label, records, t,
                t > 0 ? records / t : 0.0, double(peak) / 1024.0, workers);
    if (baseline) {
      double b = median(base_times);
      std::printf(" %10.3f %9.1f %7.2f", b, double(base_peak) / 1024.0, b > 0 ? t / b : 0.0);
    }
    std::printf("%s%s\n", status ? "  (mkindex failed)" : "",
                base_status ? "  (baseline failed)" : "");
    std::fflush(stdout);
    failures += status != 0 || base_status != 0;
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
