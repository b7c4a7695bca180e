#include "dbcore/error_catalogue.h"

namespace {

struct catalogue_entry {
  int16_t code;
  const char* text;
};

// Ordered by code; the constexpr check below keeps it so.
constexpr catalogue_entry error_catalogue[] = {
    {0x1000, "Internal error"},
    {0x1001, "End of file encountered"},
    {0x1008, "Insufficient memory"},
    {0x1009, "Memory block is damaged"},
    {0x100A, "Too many files are open"},
    {0x100B, "Operation was interrupted"},
    {0x100C, "Too many nested recovery frames"},
    {0x12C1, "No table is in use"},
    {0x12C2, "Field not found"},
    {0x12C3, "Field number out of range"},
    {0x12C4, "Field type is not valid"},
    {0x3001, "Table header is damaged: field list not terminated"},
    {0x3004, "Invalid record movement mode"},
    {0x3005, "Beginning of file encountered"},
    {0x3006, "No free index slot"},
    {0x3007, "Index slot already in use"},
    {0x3008, "No controlling index"},
    {0x3009, "Index file is corrupt"},
    {0x300A, "Index slot number out of range"},
    {0x300B, "Record not found in index: index does not match table"},
    {0x300C, "Index key already saved"},
    {0x300D, "Index key expression too long"},
    {0x300E, "Not a dBASE III table"},
    {0x300F, "Index key length out of range"},
    {0x3010, "Index block number out of range"},
    {0x3011, "Index node key count out of range"},
    {0x3012, "Index key or entry length is invalid"},
    {0x3013, "Index tree is too deep"},
    {0x3014, "Index file is truncated"},
    {0x3015, "Index key expression is not terminated"},
    {0x4001, "Expression is not valid"},
    {0x4002, "Data type mismatch"},
    {0x4003, "Logical values cannot be compared"},
    {0x4004, "Invalid date arithmetic"},
    {0x4005, "Bracket or separator used as an operator"},
    {0x4006, "Operand follows an operand: operator missing"},
    {0x4007, "Operand expected"},
    {0x4008, "Operand missing after an operator"},
    {0x4009, "Expression is too complex"},
    {0x400A, "Expression is too long"},
    {0x400B, "Parenthesis follows a value that is not a function name"},
    {0x400C, "Unknown function"},
    {0x400D, "Closing parenthesis without an opening one"},
    {0x400E, "Logical negation follows an operand"},
    {0x400F, "Token cannot begin an operand"},
    {0x4010, "Function is not provided"},
    {0x4012, "Invalid function argument"},
    {0x4013, "Invalid date text: slash expected"},
    {0x4014, "Date out of range"},
    {0x4015, "Numeric overflow"},
    {0x4016, "Invalid number"},
    {0x4017, "Too many function arguments"},
    {0x4018, "Too few function arguments"},
    {0x401A, "Closing parenthesis closes a bracket"},
    {0x401B, "Unbalanced brackets"},
    {0x401C, "Text is too long"},
    {0x401D, "String space exhausted: text result too long"},
    {0x401E, "Invalid character in expression"},
    {0x401F, "Name is too long"},
    {0x4020, "Alias not found"},
    {0x4021, "Alias operand is not a name"},
    {0x4023, "Invalid memo field"},
    {0x4024, "Memo field cannot be used here"},
    {0x4025, "Array is not supported"},
    {0x4028, "Invalid logical value"},
    {0x4029, "Invalid numeric value"},
    {0x402A, "Invalid date value"},
    {0x402B, "Invalid character value"},
    {0x402D, "Width out of range"},
    {0x402E, "Decimals out of range"},
    {0x402F, "Count out of range"},
    {0x4030, "Position out of range"},
    {0x4031, "Invalid character code"},
    {0x4032, "Environment variable name is not valid"},
    {0x4033, "Nested evaluation failed"},
    {0x4044, "Expression text is empty"},
    {0x4045, "Invalid operator"},
    {0x4046, "Operator stack underflow"},
    {0x4047, "Substring start position below 1"},
    {0x4048, "Bracket not closed"},
    {0x4049, "Parenthesis not closed"},
    {0x404A, "Text literal not closed"},
    {0x404B, "Value stack underflow"},
    {0x404C, "Expression too complex: stack full"},
    {0x404D, "Division by zero"},
};

static_assert(sizeof error_catalogue / sizeof error_catalogue[0] == CATALOGUE_SIZE);

constexpr bool catalogue_sorted() {
  for (int i = 1; i < CATALOGUE_SIZE; ++i)
    if (error_catalogue[i - 1].code >= error_catalogue[i].code) return false;
  return true;
}
static_assert(catalogue_sorted());

}  // namespace

const char* catalogue_text(int16_t code) {
  for (const auto& e : error_catalogue)
    if (e.code == code) return e.text;
  return nullptr;
}
