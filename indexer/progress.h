// The run's standard output, which scripts read: the exact texts of the run,
// the running count into a file or a pipe, and on a terminal one progress
// line in its place.
//
// Kept true:
//   - Into a file or a pipe, the running count ("%u " for every 25th record)
//     goes out in whole numbers: a buffer of whole numbers, at most the
//     host's atomic pipe write long, is written by one write call. A signal
//     therefore never leaves half a number; after an interrupt,
//     progress_after_interrupt writes the numbers still buffered and ends
//     the line.
//   - On a terminal, one line is rewritten in place: what the run is doing
//     (keys evaluated of the total records, then each index written) and the
//     time since the run began; the last one shows the whole run's time.
//     While that line lacks its end, a flag that a signal handler may read
//     says so, so that a message after an interrupt starts on a line of its
//     own.
//   - Once a write to standard output fails (its reader went away: EPIPE,
//     SIGPIPE being ignored; a full disk), nothing more is written to it;
//     one note on the hints stream says so, and the run goes on, so that
//     its status is the build's own.
//   - quiet: neither the running count nor the progress line; every other
//     text stays.
#ifndef INDEXER_PROGRESS_H
#define INDEXER_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>

// One run's standard output. At most one lives at a time (the interrupt
// handler sees the live one).
class run_output {
 public:
  // hints: where the note on a closed output goes (null: nowhere).
  run_output(FILE* out, FILE* hints, bool quiet);
  ~run_output();
  run_output(const run_output&) = delete;
  run_output& operator=(const run_output&) = delete;

  // An exact text of the run; nothing once standard output is closed.
  [[gnu::format(printf, 2, 3)]] void text(const char* format, ...);
  // The build pass begins over total records; the texts so far go out.
  void begin_count(uint32_t total);
  // Record n (from 1) is about to get its keys. A record counted already (a
  // build that goes over the records again) is not counted twice.
  void record(uint32_t n) {
    if (n <= counted_) return;
    counted_ = n;
    if (quiet_) return;
    if (terminal_) {
      // The clock is read once every 1024 records, and for the last.
      if ((n & 1023) == 0 || n == total_) show_count(n);
    } else if (n % 25 == 0) {
      put_count(n);
    }
  }
  // On a terminal: the line shows this step (printf format), then the time.
  [[gnu::format(printf, 2, 3)]] void show(const char* format, ...);
  // The build is done over its records and indexes: the rest of the count
  // or, on a terminal, the last line with the whole run's time; then the
  // final line end.
  void finish(int indexes);
  // Before an error report: the buffered count goes out and a progress line
  // is ended. Returns where the report goes: standard output, or the hints
  // stream once standard output is closed.
  FILE* report_stream();
  bool closed() const { return closed_; }

 private:
  using clock = std::chrono::steady_clock;
  void show_count(uint32_t n);
  void put_count(uint32_t n);
  void flush_count();
  void draw(const char* line);
  void check(bool written);
  void write_out(const char* bytes, size_t n);

  FILE* out_;
  FILE* hints_;
  bool quiet_;
  bool terminal_;
  bool closed_ = false;
  uint32_t total_ = 0;
  uint32_t counted_ = 0;
  size_t drawn_ = 0;  // characters of the progress line on the terminal
  clock::time_point start_ = clock::now();
  clock::time_point next_draw_ = start_;
};

// For the interrupt handler, which ends the program: writes the running
// count still buffered and a line end to standard output when its line is
// open (a count begun, or a progress line on the terminal). Safe in a
// signal handler.
void progress_after_interrupt();

#endif  // INDEXER_PROGRESS_H
