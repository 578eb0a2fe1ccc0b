/*
 * Looks a terminal type up in terminfo once, keeps the sequences found, and later appends them to
 * a string the caller passes, so nothing here writes to the terminal itself. Loading fails with
 * null when the type or an indispensable sequence is missing. After that, sequences with
 * parameters are first expanded by tparm, and all output goes through one helper that lets tputs
 * handle the padding marks.
 */
#include "host/terminfo.hpp"

// term.h defines many short lower-case macros; it comes last and only this file includes it.
#include <curses.h>
#include <term.h>

namespace quib::host {

namespace {

// tputs hands every byte to a plain function; this is where that function puts them. Set only
// for the length of one tputs call.
thread_local std::string* tputsTarget = nullptr;

int appendToTarget(int byte) {
  tputsTarget->push_back(static_cast<char>(byte));
  return byte;
}

// tigetstr answers -1 for a name that is no string capability and null for one the terminal lacks;
// both become null here, so callers need a single test.
const char* stringCapability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  return value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

bool flagCapability(const char* name) {
  return tigetflag(const_cast<char*>(name)) > 0;
}

// A null sequence adds nothing, which lets a terminal without civis or bold, say, go through the
// same calls.
void emit(std::string& out, const char* sequence) {
  if (sequence == nullptr) return;
  tputsTarget = &out;
  tputs(sequence, 1, appendToTarget);
  tputsTarget = nullptr;
}

}  // namespace

// The strings belong to the terminal's data and die with del_curterm; null marks a missing
// capability.
struct Terminfo::Entry {
  TERMINAL* terminal = nullptr;
  const char* cup = nullptr;
  const char* clear = nullptr;
  const char* el = nullptr;
  const char* civis = nullptr;
  const char* cnorm = nullptr;
  const char* sgr0 = nullptr;
  const char* setaf = nullptr;
  const char* setab = nullptr;
  const char* bold = nullptr;
};

std::unique_ptr<Terminfo> Terminfo::load(const char* type, int fd) {
  int status = 0;
  // Passing a status pointer makes setupterm return an error; with null it would print a message
  // and exit the process.
  if (setupterm(const_cast<char*>(type), fd, &status) != OK) return nullptr;
  auto entry = std::make_unique<Entry>();
  // setupterm leaves the new terminal in the global cur_term, which the lookups below read.
  entry->terminal = cur_term;
  entry->cup = stringCapability("cup");
  entry->clear = stringCapability("clear");
  entry->el = stringCapability("el");
  entry->civis = stringCapability("civis");
  entry->cnorm = stringCapability("cnorm");
  entry->sgr0 = stringCapability("sgr0");
  entry->setaf = stringCapability("setaf");
  entry->setab = stringCapability("setab");
  entry->bold = stringCapability("bold");
  // With xenl the wrap waits for the next character, so am alone means the cursor moves on as soon
  // as the last column is filled.
  const bool wrapsAtOnce = flagCapability("am") && !flagCapability("xenl");
  // No Terminfo owns the terminal yet, so it must be released here.
  if (entry->cup == nullptr || entry->clear == nullptr || entry->el == nullptr) {
    del_curterm(entry->terminal);
    return nullptr;
  }
  std::unique_ptr<Terminfo> loaded(new Terminfo(std::move(entry)));
  loaded->wrapsAtOnce_ = wrapsAtOnce;
  return loaded;
}

Terminfo::Terminfo(std::unique_ptr<Entry> entry) : entry_(std::move(entry)) {}

Terminfo::~Terminfo() {
  del_curterm(entry_->terminal);
}

// Row and column count from 0: on an ANSI-style terminal, row 4 and column 9 give ESC [5;10H,
// because the capability itself adds the 1.
void Terminfo::moveTo(std::string& out, int row, int column) const {
  emit(out, tparm(const_cast<char*>(entry_->cup), row, column, 0, 0, 0, 0, 0, 0, 0));
}

void Terminfo::clearAll(std::string& out) const {
  emit(out, entry_->clear);
}
void Terminfo::clearToEndOfLine(std::string& out) const {
  emit(out, entry_->el);
}
void Terminfo::hideCursor(std::string& out) const {
  emit(out, entry_->civis);
}
void Terminfo::showCursor(std::string& out) const {
  emit(out, entry_->cnorm);
}
void Terminfo::plainAttributes(std::string& out) const {
  emit(out, entry_->sgr0);
}
void Terminfo::bright(std::string& out) const {
  emit(out, entry_->bold);
}

void Terminfo::foreground(std::string& out, int colour) const {
  // The test in emit would come too late, since tparm needs a real string.
  if (entry_->setaf == nullptr) return;
  emit(out, tparm(const_cast<char*>(entry_->setaf), colour, 0, 0, 0, 0, 0, 0, 0, 0));
}

void Terminfo::background(std::string& out, int colour) const {
  if (entry_->setab == nullptr) return;
  emit(out, tparm(const_cast<char*>(entry_->setab), colour, 0, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace quib::host
