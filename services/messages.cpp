/*
 * Maps message numbers to their fixed texts through one constant table and a linear search.
 * Run-time errors, prompts and the fragments of a report share the table and are told apart by the
 * high byte of their number. A lookup first brings the number into table form, then searches for
 * it, and falls back to a general text when nothing matches. The returned views refer to string
 * literals, so they stay valid for the whole program.
 */
#include "services/messages.hpp"

#include <array>

namespace quib {

namespace {

// Stored in this order and searched from the start. Group 10h holds the texts of the numbered
// errors; 10FFh doubles as the text of every number without an entry.
constexpr std::array kMessages{
    Message{0x8000, "Redo from start"},
    Message{0x9000, "String space corrupt"},
    Message{0x8001, "Bytes free\r"},
    Message{0x8006, "Random-number seed (-32768 to 32767)"},
    Message{0x8007, "Hit any key to return to system"},
    Message{0x8008, " in "},
    Message{0x8009, " of "},
    Message{0x800A, "line "},
    Message{0x800B, "module "},
    Message{0x800C, " at address "},
    Message{0x800D, "*Break*"},
    Message{0x1002, "Syntax error"},
    Message{0x1003, "Return without subroutine call"},
    Message{0x1004, "No more data items"},
    Message{0x1005, "Illegal function call"},
    Message{0x1006, "Overflow"},
    Message{0x1007, "Out of memory"},
    Message{0x1009, "Subscript out of range"},
    Message{0x100A, "Duplicate definition"},
    Message{0x100B, "Division by zero"},
    Message{0x100D, "Type mismatch"},
    Message{0x100E, "Out of string space"},
    Message{0x1010, "String formula too complex"},
    Message{0x1013, "Error handler without resume"},
    Message{0x1014, "Resume without an error"},
    Message{0x1018, "Device timeout"},
    Message{0x1019, "Device fault"},
    Message{0x101B, "Out of paper"},
    Message{0x1028, "Variable required"},
    Message{0x1032, "Record field overflow"},
    Message{0x1033, "Internal error"},
    Message{0x1034, "Bad file name or number"},
    Message{0x1035, "File not found"},
    Message{0x1036, "Bad file mode"},
    Message{0x1037, "File already open"},
    Message{0x1038, "Record field in use"},
    Message{0x1039, "Device I/O error"},
    Message{0x103A, "File already exists"},
    Message{0x103B, "Bad record length"},
    Message{0x103D, "Disk full"},
    Message{0x103E, "Input past end of file"},
    Message{0x103F, "Bad record number"},
    Message{0x1040, "Bad file name"},
    Message{0x1043, "Too many files"},
    Message{0x1044, "Device unavailable"},
    Message{0x1045, "Communication-buffer overflow"},
    Message{0x1046, "Permission denied"},
    Message{0x1047, "Disk not ready"},
    Message{0x1048, "Disk-media error"},
    Message{0x1049, "Feature unavailable"},
    Message{0x104A, "Rename across disks"},
    Message{0x104B, "Path/File access error"},
    Message{0x104C, "Path not found"},
    Message{0x1050, "Feature removed"},
    Message{0x10FF, "Unprintable error"},
    Message{0x9005, "Error in EXE file"},
    Message{0x9006, "Statement not available"},
    Message{0x9007, "Out of stack space"},
    Message{0x9400, "No line number in "},
    Message{0x9801, "Error during run-time initialization"},
    Message{0x9802, "Out of memory"},
    Message{0x9803, "DOS memory-arena error"},
    Message{0x9804, "Far heap corrupt"},
    Message{0x9A00, "R6000\r\n- stack overflow\r\n"},
    Message{0x9A02, "R6002\r\n- floating point not loaded\r\n"},
    Message{0x9A03, "R6003\r\n- integer divide by 0\r\n"},
    Message{0x9A04, "R6004\r\n- DOS 2.10 or later required"},
    Message{0x9A08, "R6008\r\n- not enough space for arguments\r\n"},
    Message{0x9A09, "R6009\r\n- not enough space for environment\r\n"},
    Message{0x9A0C, "R6012\r\n- illegal near pointer use\r\n"},
    Message{0x9A0D, "R6013\r\n- illegal far pointer use\r\n"},
    Message{0x9A0E, "R6014\r\n- control-BREAK encountered\r\n"},
    Message{0x9A0F, "R6015\r\n- unexpected interrupt\r\n"},
    Message{0x9AFF, "\r\nrun-time error "},
};

// Has to equal the number of an entry in kMessages; without that entry an unknown number would
// give an empty text.
constexpr ErrorNumber kUnprintable = 0x10FF;

}  // namespace

std::string_view messageText(ErrorNumber number) {
  // Plain error numbers have a zero high byte and move to group 10h: 61 is 003Dh, becomes 103Dh
  // and finds "Disk full". A number that already has a group, such as 9802h, is looked up
  // unchanged.
  const ErrorNumber key = (number >> 8) == 0 ? static_cast<ErrorNumber>(0x1000 | number) : number;
  // The table is not sorted by number (9000h stands before 8001h), so a binary search would miss
  // entries. If a number stood twice, the first entry would win.
  for (const Message& entry : kMessages) {
    if (entry.number == key) return entry.text;
  }
  // Reached for a number without an entry: 8 becomes 1008h, which the table lacks, and so does 0,
  // which becomes 1000h.
  for (const Message& entry : kMessages) {
    if (entry.number == kUnprintable) return entry.text;
  }
  // Not reached while the table holds the fallback entry.
  return {};
}

}  // namespace quib
