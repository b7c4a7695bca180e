#include "indexer/run_notes.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstring>

#include "dbcore/platform.h"
#include "expr/lexer.h"
#include "expr/value.h"
#include "ndx/ndx_format.h"
#include "table/dbf.h"
#include "table/dbf_field.h"

namespace {

// The names of the index files created and not yet complete, blank
// separated, in memory of its own: the interrupt handler writes it as it is,
// and an error that came from memory running out can still list it. A list
// too long for it ends in "...".
char created[16384];
volatile sig_atomic_t created_length = 0;
constexpr const char ELLIPSIS[] = " ...";

bool cut = false;  // the list ends in "..." and takes no more names

void append(const char* name) {
  if (cut) return;
  size_t at = size_t(created_length);
  size_t len = std::strlen(name);
  if (at + 1 + len > sizeof created - sizeof ELLIPSIS) {
    std::memcpy(created + at, ELLIPSIS, sizeof ELLIPSIS - 1);
    created_length = sig_atomic_t(at + sizeof ELLIPSIS - 1);
    cut = true;
    return;
  }
  if (at > 0) created[at++] = ' ';
  std::memcpy(created + at, name, len);
  // The length last: a signal in between sees the list as it was.
  created_length = sig_atomic_t(at + len);
}

size_t list_length() { return size_t(created_length); }

const char* type_name(uint16_t type) {
  switch (type) {
    case VT_NUMERIC: return "a number";
    case VT_DATE: return "a date";
    case VT_CHARACTER: return "a text";
    case VT_LOGICAL: return "a logical value";
    case VT_MEMO: return "a memo field";
    case VT_NONE: return "no value";
    default: return "a value of no key type";
  }
}

void list_fields(table_handle* table, FILE* hints) {
  uint8_t* descriptors = nullptr;
  int16_t count = table ? dbf_fields(table, &descriptors) : 0;
  if (count <= 0) {
    std::fprintf(hints, "; the table has no fields");
    return;
  }
  std::fprintf(hints, "; the table's fields are");
  for (int16_t i = 0; i < count; ++i) {
    dbf_field f = dbf_decode_field(dbf_field_descriptor(table, i));
    std::fprintf(hints, "%s %.*s", i == 0 ? "" : ",", int(f.name_length), f.name);
  }
}

const char INTERRUPTED[] =
    "mkindex: interrupted; these index files are incomplete, delete them before running "
    "mkindex again: ";
const char INTERRUPTED_NONE[] = "mkindex: interrupted\n";

void write_all(const char* p, size_t n) {
  while (n > 0) {
#ifdef _WIN32
    int w = _write(2, p, unsigned(n));
#else
    ssize_t w = write(2, p, n);
#endif
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void on_interrupt(int signal_number) {
  // The temporaries of a run that replaces index files go first.
  plat_remove_temporaries();
  size_t n = list_length();
  if (n == 0) {
    write_all(INTERRUPTED_NONE, sizeof INTERRUPTED_NONE - 1);
  } else {
    write_all(INTERRUPTED, sizeof INTERRUPTED - 1);
    write_all(created, n);
    write_all("\n", 1);
  }
  _exit(128 + signal_number);
}

#ifdef _WIN32
// A console's Ctrl+C and Ctrl+Break are the interrupt; closing the console,
// logging off and shutting down are the hangup, numbered as SIGHUP is on
// POSIX. The handler runs on a thread of its own and ends the process there.
constexpr int HANGUP = 1;
// Held by interrupts_held on the main thread; the handler waits for it.
std::atomic<int> interrupts_holds{0};
BOOL WINAPI on_console_event(DWORD event) {
  while (interrupts_holds.load() > 0) Sleep(1);
  on_interrupt(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : HANGUP);
  return TRUE;
}
#endif

}  // namespace

void notes_start() {
  created_length = 0;
  cut = false;
}

void notes_created(const char* name) { append(name); }

void notes_complete() {
  created_length = 0;
  cut = false;
}

void notes_after_error(const db_error& e, const run_facts& facts, table_handle* table,
                       FILE* hints) {
  if (!hints) return;
  if (e.code() == ERR_NO_FIELD && expr_unknown_field()[0]) {
    std::fprintf(hints, "mkindex: no field is named %s", expr_unknown_field());
    list_fields(table, hints);
    std::fprintf(hints, "\n");
  } else if (e.code() == ERR_NDX_KEY_LENGTH && facts.index_name) {
    std::fprintf(hints,
                 "mkindex: the key of %s is %d characters long on the first record; a character "
                 "key must be 1 to %d characters\n",
                 facts.index_name, int(facts.key_len), int(NDX_KEY_LEN_MAX));
  } else if (e.code() == ERR_WRONG_TYPE && facts.building && e.has_message() && table) {
    std::fprintf(hints,
                 "mkindex: on record %u the key of %s gave a value of another type than on the "
                 "first record; a key must be of one type (text, number or date) on every record\n",
                 unsigned(table->recno), e.message());
  } else if (e.code() == ERR_WRONG_TYPE && facts.type_refused && facts.index_name) {
    std::fprintf(hints, "mkindex: the key of %s gave %s; a key must give a text, a number or a date\n",
                 facts.index_name, type_name(facts.value_type));
  }
  size_t n = list_length();
  if (n > 0)
    std::fprintf(hints,
                 "mkindex: these index files are incomplete, delete them before running mkindex "
                 "again: %.*s\n",
                 int(n), created);
}

#ifdef _WIN32
interrupts_held::interrupts_held() { ++interrupts_holds; }

interrupts_held::~interrupts_held() { --interrupts_holds; }
#else
interrupts_held::interrupts_held() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
  sigprocmask(SIG_BLOCK, &held, &saved_);
}

interrupts_held::~interrupts_held() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
#endif

void notes_catch_interrupts() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
#endif
}
