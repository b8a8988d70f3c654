/*
 * Builds the mailbag text, index bytes and expected console output that tests feed to a run or
 * compare with it, and sort records with padded fields. A summary from reversed_list and an index
 * from index_records match when both are given the same count. success_output puts the count line
 * after the banner, then follows a run's progress to its last dot.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "fixture.h"  // which declares them

// The texts of a mailbag and of a run's console, which the tests on every
// system build alike.

const std::string PREAMBLE =
    "From the Hub BBS, packet of 2026-12-20\r\n"
    "\r\n"
    "Messages that you selected for download:\r\n"
    "-----------------------------------------\r\n";

Bytes bytes(const std::string& text) {
  return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string list_line(unsigned number, const std::string& lead, const std::string& from,
                      const std::string& subject) {
  char line[256];
  // The widths are minimums, so a longer field pushes the rest along. Number 1 becomes "1" and
  // four spaces.
  snprintf(line, sizeof line, "%-5u %-10s From: %-22s Subj: %s\r\n", number, lead.c_str(),
           from.c_str(), subject.c_str());
  return line;
}

std::string index_records(unsigned count) {
  std::string records;
  for (unsigned i = 0; i < count; i++) {
    // The first two bytes hold i, low byte first: record 258 starts 2, 1. Records stay distinct up
    // to 65536.
    unsigned char record[12] = {static_cast<unsigned char>(i),
                                static_cast<unsigned char>(i >> 8),
                                0,
                                10,
                                13,
                                26,
                                0xEE,
                                0xEE,
                                'I',
                                'D',
                                'X',
                                0xFF};
    // The explicit length keeps the zero bytes, where a C string would end.
    records.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  return records;
}

std::string count_line(const std::string& name, uint64_t count) {
  return name + " has " + std::to_string(count) + " Records, " + std::to_string(count * 74) +
         " Bytes Needed to Sort\n\n";
}

// What a successful run of |count| records prints, from the count line on.
std::string success_output(const std::string& name, unsigned count) {
  std::string out = BANNER + count_line(name, count);
  // For 30 records this reports 20 only; the total line gives the rest.
  for (unsigned read = 20; read <= count; read += 20) {
    out += '\r';
    out += std::to_string(read) + " Records Read";
  }
  out += '\r';
  out += std::to_string(count) + " Records Total\n\nSorting... Done!\n\n";
  out += "Rewriting Summary and Index Files...";
  // One dot for each full 20 records: 30 gives one, 19 none.
  out += std::string(count / 20, '.');
  return out;
}

// A mailbag of |count| messages under one lead, each its own subject, given
// in reverse order.
std::string reversed_list(unsigned count) {
  std::string list;
  // Adding 1000 keeps four digits up to i = 8999, so subjects sort as text in number order.
  for (unsigned i = count; i > 0; i--)
    list += list_line(i, "GENERAL", "Sender", "Subject " + std::to_string(1000 + i));
  return list;
}

SortRecord make_record(const std::string& lead, const std::string& subject, unsigned number,
                       const std::string& from, const std::string& index) {
  SortRecord r;
  // Short fields stay padded with spaces; longer ones are cut below.
  memset(&r, ' ', sizeof r);
  memcpy(r.lead, lead.data(), std::min(lead.size(), sizeof r.lead));
  memcpy(r.subject, subject.data(), std::min(subject.size(), sizeof r.subject));
  char number_field[8];
  snprintf(number_field, sizeof number_field, "%5u", number);
  memcpy(r.number, number_field, sizeof r.number);
  memcpy(r.from, from.data(), std::min(from.size(), sizeof r.from));
  // The index pads with its own fill, not spaces.
  memset(r.index, INDEX_FILL, sizeof r.index);
  memcpy(r.index, index.data(), std::min(index.size(), sizeof r.index));
  return r;
}
