// Wall time a build spends in each of its phases, summed over the builds of
// the process, for the benchmark's phase split (mkindex prints it when asked,
// on standard error). Measuring costs two clock reads a phase step, never one
// a record.
//
// Kept true: the sums are each thread's own. Time that worker threads spend
// is added to the build's thread's sums once they are joined, scaled to the
// wall time they took together (the reading of the key workers as their
// mean; the sums of indexes written side by side as their share of that
// stretch), so that the phases add up to about the build's wall time.
//
// Timers nest: a timer that runs inside another's span (the runs sorted and
// spilled during the key pass, the merge's reads while the blocks are
// written) takes its time out of the enclosing timer's phase, so that no
// second is counted twice.
#ifndef DBCORE_PHASE_TIMES_H
#define DBCORE_PHASE_TIMES_H

#include <chrono>

enum class build_phase : int {
  READ = 0,  // the table's records read (within the key pass)
  EVALUATE,  // the key pass, less the reading
  SORT,      // runs of keys sorted in memory (and spilled to disk)
  MERGE,     // runs on disk merged into key order (while the blocks are
             // written: the merge's reads only; its picks go with WRITE)
  REPLAY,    // the insertions and splits replayed on ranks
  WRITE,     // the index blocks filled and written
};
constexpr int BUILD_PHASES = 6;

// The phase's name as printed: "read", "evaluate", "sort", "merge",
// "replay", "write".
const char* build_phase_name(build_phase phase);
void build_phase_add(build_phase phase, double seconds);
// Moves seconds from one phase to another (the reading measured inside the
// key pass).
void build_phase_move(build_phase from, build_phase to, double seconds);
double build_phase_seconds(build_phase phase);
void build_phase_reset();
// This thread's sums, moved out into sums (this thread's are then 0).
void build_phase_take(double (&sums)[BUILD_PHASES]);
// Adds sums, each times scale, to this thread's.
void build_phase_add_all(const double (&sums)[BUILD_PHASES], double scale);
// The most threads that evaluated keys side by side in a build (1: the
// build's own thread alone).
void build_phase_set_workers(int workers);
int build_phase_workers();

// Adds the time from its construction to its destruction to a phase, and
// takes it out of the phase of the timer of this thread it runs inside, if
// any. Timers of a thread end in the reverse order of their start (they are
// scoped).
class build_phase_timer {
 public:
  explicit build_phase_timer(build_phase phase);
  ~build_phase_timer();
  build_phase_timer(const build_phase_timer&) = delete;
  build_phase_timer& operator=(const build_phase_timer&) = delete;

 private:
  build_phase phase_;
  build_phase_timer* outer_;
  std::chrono::steady_clock::time_point start_;
};

#endif  // DBCORE_PHASE_TIMES_H
