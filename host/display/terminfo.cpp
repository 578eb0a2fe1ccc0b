/*
 * Looks up a terminal type's escape sequences once, in load, and afterwards only appends them to a
 * caller's string, so nothing here writes to the terminal. Sequences with parameters go through
 * tparm first, and every one then passes through emit, which drops the padding. The looked-up
 * pointers refer to storage of the ncurses terminal entry, so they stay usable until the
 * destructor frees it.
 */
#include "host/display/terminfo.hpp"

#include <string_view>

// term.h defines many short lower-case macros; it comes last and only this file includes it.
#include <curses.h>
#include <term.h>

namespace quib::host {

namespace {

// tigetstr answers null for an absent capability and (char*)-1 for a name that is not a string
// capability; both become null here, so callers test one value.
const char* stringCapability(const char* name) {
  char* value = tigetstr(const_cast<char*>(name));
  return value == reinterpret_cast<char*>(-1) ? nullptr : value;
}

bool flagCapability(const char* name) {
  return tigetflag(const_cast<char*>(name)) > 0;
}

// The length of the terminfo delay ("$<5>", "$<2.5*/>") that `at` begins with; 0 when it begins
// none.
std::size_t paddingLength(std::string_view at) {
  if (at.substr(0, 2) != "$<") return 0;
  const std::size_t end = at.find('>');
  if (end == std::string_view::npos || end == 2) return 0;
  const std::string_view delay = at.substr(2, end - 2);
  if (delay.find_first_not_of("0123456789.*/") != std::string_view::npos) return 0;
  return end + 1;
}

// Appends the capability's bytes without its padding: the delays were for slow serial lines,
// and a pseudo-terminal or any line today needs none, while padding reaches the terminal as NUL
// bytes.
void emit(std::string& out, const char* sequence) {
  // An absent capability appends nothing, which lets the methods below pass optional ones
  // unchecked.
  if (sequence == nullptr) return;
  for (std::string_view rest = sequence; !rest.empty();) {
    if (const std::size_t padding = paddingLength(rest)) {
      rest.remove_prefix(padding);
      continue;
    }
    out += rest.front();
    rest.remove_prefix(1);
  }
}

}  // namespace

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
  // Given a status pointer, setupterm returns an error for an unknown type instead of printing a
  // message and ending the process.
  if (setupterm(const_cast<char*>(type), fd, &status) != OK) return nullptr;
  auto entry = std::make_unique<Entry>();
  // setupterm leaves the new entry in the global cur_term, which the lookups below read.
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
  const bool wrapsAtOnce = flagCapability("am") && !flagCapability("xenl");
  if (entry->cup == nullptr || entry->clear == nullptr || entry->el == nullptr) {
    // Entry has no destructor of its own and no Terminfo owns it yet, so the terminal is freed by
    // hand.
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

void Terminfo::moveTo(std::string& out, int row, int column) const {
  // tparm's result is only good until a later call, so emit copies it at once.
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
  if (entry_->setaf == nullptr) return;
  emit(out, tparm(const_cast<char*>(entry_->setaf), colour, 0, 0, 0, 0, 0, 0, 0, 0));
}

void Terminfo::background(std::string& out, int colour) const {
  if (entry_->setab == nullptr) return;
  emit(out, tparm(const_cast<char*>(entry_->setab), colour, 0, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace quib::host
