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
#include <string>

#include "dbcore/ascii.h"
#include "dbcore/error_catalogue.h"
#include "dbcore/file_io.h"
#include "dbcore/platform.h"
#include "expr/lexer.h"
#include "expr/mismatch.h"
#include "indexer/progress.h"
#include "indexer/table_notes.h"
#include "expr/value.h"
#include "ndx/ndx_format.h"
#include "ndx/ndx_keys.h"
#include "table/dbf.h"
#include "table/dbf_field.h"
#include "workarea/workarea.h"

namespace {

// The names of the index files created and not yet complete, each on a line
// of its own (so that a name with blanks reads as one), in memory of its
// own: the interrupt handler writes it as it is, and an error that came from
// memory running out can still list it. A list too long for it ends in a
// line "...".
char created[16384];
volatile sig_atomic_t created_length = 0;
constexpr const char ELLIPSIS[] = "...\n";

bool cut = false;  // the list ends in "..." and takes no more names

void append(const char* name) {
  if (cut) return;
  size_t at = size_t(created_length);
  size_t len = std::strlen(name);
  if (at + len + 1 > sizeof created - sizeof ELLIPSIS) {
    std::memcpy(created + at, ELLIPSIS, sizeof ELLIPSIS - 1);
    created_length = sig_atomic_t(at + sizeof ELLIPSIS - 1);
    cut = true;
    return;
  }
  std::memcpy(created + at, name, len);
  created[at + len] = '\n';
  // The length last: a signal in between sees the list as it was.
  created_length = sig_atomic_t(at + len + 1);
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
    case VT_NAME: return "a name";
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

// Where the error came, for a hint: the pair being added, or the record
// being built.
std::string where(const run_facts& facts, const table_handle* table) {
  if (facts.index_name) return std::string("in the key of ") + facts.index_name;
  if (facts.building && table) return "on record " + std::to_string(dbf_recno(table));
  return "in a key";
}

// A type letter as a person reads it: the letter, or its byte's value.
std::string type_letter_text(char type) {
  char text[16];
  if (type > ' ' && type < 0x7F)
    std::snprintf(text, sizeof text, "%c", type);
  else
    std::snprintf(text, sizeof text, "0x%02X", unsigned(uint8_t(type)));
  return text;
}

// The operator or function that met a type it cannot take, and the types.
void mismatch_hint(const run_facts& facts, const table_handle* table, FILE* hints) {
  const expr_mismatch& m = expr_last_mismatch();
  std::string met;
  for (int i = 0; i < m.count; ++i) {
    if (i > 0) met += i + 1 == m.count ? " and " : ", ";
    met += type_name(m.types[i]);
  }
  if (m.count == 0) met = "no argument";
  std::fprintf(hints, "mkindex: %s, %s%s met %s", where(facts, table).c_str(), m.what,
               m.function ? "()" : "", met.c_str());
  bool text = false, other = false;
  for (int i = 0; i < m.count; ++i) {
    if (m.types[i] == VT_CHARACTER) text = true;
    if (m.types[i] == VT_NUMERIC || m.types[i] == VT_DATE) other = true;
  }
  if (!m.function && text && other)
    std::fprintf(hints, "; join texts only: a number as text is STR(PRICE,10,2), a date DTOS(BORN)");
  std::fprintf(hints, "\n");
}

// The file a failed read or write was on, where the run knows it.
void file_hint(const db_error& e, const run_facts& facts, const table_handle* table, FILE* hints) {
  file_failure failure = file_last_failure();
  if (failure.fd < 0 || failure.op == file_op::none) return;
  const open_file_name* file = nullptr;
  for (const open_file_name& f : facts.files)
    if (f.fd == failure.fd) file = &f;
  if (!file) return;
  if (e.code() == ERR_EOF && table && failure.fd == facts.files[0].fd) {
    std::fprintf(hints, "mkindex: %s ends before record %u\n", file->name.c_str(),
                 unsigned(dbf_recno(table)));
    return;
  }
  const char* doing = failure.op == file_op::write  ? "writing"
                      : failure.op == file_op::read ? "reading"
                                                    : "moving in";
  std::fprintf(hints, "mkindex: the error came while %s %s\n", doing, file->name.c_str());
}

// True when the build ended at a key that is not a number.
bool met_nan(const table_handle* table) {
  for (int16_t slot = 0; slot < INDEX_SLOTS; ++slot)
    if (const index_handle* index = ndx_slot(table, slot); index && ndx_refused_nan_key(index))
      return true;
  return false;
}

const char INTERRUPTED[] =
    "mkindex: interrupted; these index files are incomplete, delete them before running "
    "mkindex again:\n";
const char INCOMPLETE[] =
    "mkindex: these index files are incomplete, delete them before running mkindex again:\n";
// After every list of incomplete files.
const char REBUILD_HINT[] =
    "mkindex: or build them anew in place: mkindex --rebuild TABLE INDEX... (from the key "
    "stored in each), or mkindex --replace TABLE INDEX KEY\n";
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
  // Standard output first: its line ends, so that this message starts on a
  // line of its own where both go to one terminal.
  progress_after_interrupt();
  size_t n = list_length();
  if (n == 0) {
    write_all(INTERRUPTED_NONE, sizeof INTERRUPTED_NONE - 1);
  } else {
    write_all(INTERRUPTED, sizeof INTERRUPTED - 1);
    write_all(created, n);
    write_all(REBUILD_HINT, sizeof REBUILD_HINT - 1);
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
  if (facts.opening_table) {
    notes_table_refused(e, facts.table_file.c_str(), hints);
  } else if (e.code() == ERR_NO_FIELD && expr_unknown_field()[0]) {
    std::fprintf(hints, "mkindex: no field is named %s", expr_unknown_field());
    list_fields(table, hints);
    std::fprintf(hints, "\n");
  } else if (e.code() == ERR_NDX_KEY_LENGTH && facts.index_name) {
    std::fprintf(hints,
                 "mkindex: the key of %s is %d characters long on the first record; a character "
                 "key must be 1 to %d characters\n",
                 facts.index_name, int(facts.key_len), int(NDX_KEY_LEN_MAX));
  } else if (e.code() == ERR_WRONG_TYPE && facts.building && table && met_nan(table)) {
    std::fprintf(hints,
                 "mkindex: on record %u the key of %s is not a number (as PRICE ** 0.5 is for a "
                 "negative PRICE), which no index can hold; guard the expression, e.g. "
                 "IIF(PRICE<0,0,PRICE**0.5)\n",
                 unsigned(dbf_recno(table)), e.message());
  } else if (e.code() == ERR_WRONG_TYPE && facts.building && e.has_message() && table) {
    std::fprintf(hints,
                 "mkindex: on record %u the key of %s gave a value of another type than on the "
                 "first record; a key must be of one type (text, number or date) on every record\n",
                 unsigned(dbf_recno(table)), e.message());
  } else if (e.code() == ERR_WRONG_TYPE && facts.type_refused && facts.index_name) {
    std::fprintf(hints, "mkindex: the key of %s gave %s; a key must give a text, a number or a date\n",
                 facts.index_name, type_name(facts.value_type));
  } else if (e.code() == ERR_WRONG_TYPE && expr_last_mismatch().what) {
    mismatch_hint(facts, table, hints);
  } else if (e.code() == ERR_FIELD_TYPE && expr_field_refused().name[0]) {
    const expr_refused_field& f = expr_field_refused();
    std::fprintf(hints,
                 "mkindex: field %s has the type letter %s, which mkindex does not read (it reads "
                 "C, N, D, L and M fields); leave it out of the key\n",
                 f.name, type_letter_text(f.type).c_str());
  } else if (e.code() == ERR_STRING_SPACE_FULL && (facts.index_name || facts.building)) {
    std::fprintf(hints,
                 "mkindex: %s, the key's texts took more than the 512 bytes one evaluation holds; a "
                 "character key keeps at most %d characters, so shorten it (LEFT(NAME,20), fewer "
                 "fields)\n",
                 where(facts, table).c_str(), int(NDX_KEY_LEN_MAX));
  } else if ((e.code() >= 0 && e.code() < OS_ERROR_LIMIT) || e.code() == ERR_EOF) {
    file_hint(e, facts, table, hints);
  }
  size_t n = list_length();
  if (n > 0) std::fprintf(hints, "%s%.*s%s", INCOMPLETE, int(n), created, REBUILD_HINT);
}

// Quoted when the word holds anything but letters, digits and the
// punctuation that needs no quoting.
std::string notes_shell_word(const char* word) {
  bool plain = *word != 0;
  for (const char* p = word; *p; ++p)
    if (!ascii::is_name_char(*p) && !std::strchr("./+-:=@,%", *p)) plain = false;
  if (plain) return word;
#ifdef _WIN32
  return std::string("\"") + word + "\"";
#else
  std::string quoted = "'";
  for (const char* p = word; *p; ++p) quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
  return quoted + "'";
#endif
}

void notes_keys_cut(const char* index_name, uint32_t count, uint16_t longest, uint16_t key_len,
                    FILE* hints) {
  if (!hints || count == 0) return;
  std::fprintf(hints,
               "mkindex: %u key%s of %s %s cut to %u characters, the key's length on the first "
               "record (the longest was %u); a character key keeps that length, so give it one "
               "length on every record (NAME rather than TRIM(NAME))\n",
               unsigned(count), count == 1 ? "" : "s", index_name, count == 1 ? "was" : "were",
               unsigned(key_len), unsigned(longest));
}

void notes_usage(const char* usage, FILE* hints) {
  if (hints) std::fputs(usage, hints);
}

void notes_exists(const char* table, const char* index_name, FILE* hints) {
  if (!hints) return;
  std::string t = notes_shell_word(table), i = notes_shell_word(index_name);
  std::fprintf(hints,
               "mkindex: %s is left as it is; to build it anew: mkindex --rebuild %s %s (from the "
               "key stored in it), or mkindex --replace %s %s KEY\n",
               i.c_str(), t.c_str(), i.c_str(), t.c_str(), i.c_str());
}

#ifndef _WIN32
namespace {
// The signals that end a run after the list of its incomplete files.
constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
}  // namespace
#endif

#ifdef _WIN32
interrupts_held::interrupts_held() { ++interrupts_holds; }

interrupts_held::~interrupts_held() { --interrupts_holds; }
#else
interrupts_held::interrupts_held() {
  sigset_t held;
  sigemptyset(&held);
  for (int s : CAUGHT) sigaddset(&held, s);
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
  // One signal's handler is not interrupted by another's.
  for (int s : CAUGHT) sigaddset(&action.sa_mask, s);
  for (int s : CAUGHT) sigaction(s, &action, nullptr);
  // A reader of standard output that went away, and a file grown past the
  // size limit, make their writes fail (EPIPE, EFBIG) instead of ending the
  // program: the run reports them as it reports a full disk.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int s : {SIGPIPE, SIGXFSZ}) sigaction(s, &ignore, nullptr);
#endif
}
