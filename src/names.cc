/*
 * Matches, builds and compares mailbag names by fixed byte positions. The pairing functions take
 * the letter by its index without checking the length, so they need names that already have the
 * full form.
 */
#include "names.h"

#include <cstdio>

#include "bytes.h"

namespace {

// Where the mailbag letter stands in each file's name.
constexpr size_t INDEX_LETTER = 4;
constexpr size_t SUMMARY_LETTER = 7;

// Only the leading word decides: "mailAIDX.JOV" counts as lower case, "MailAIDX.JOV" does not.
bool lower_case(const std::string& name, const char* start) {
  return name.compare(0, std::char_traits<char>::length(start), start) == 0;
}

}  // namespace

// The length is checked first because the loop indexes up to NAME_SIZE. A NUL is refused because
// "?" would accept it, and as the letter it would cut short the paired name.
bool name_matches(const std::string& name, const char* pattern, bool wildcard) {
  if (name.size() != NAME_SIZE || name.find('\0') != std::string::npos) return false;
  for (size_t i = 0; i < NAME_SIZE; i++) {
    auto n = static_cast<unsigned char>(name[i]);
    auto p = static_cast<unsigned char>(pattern[i]);
    if (wildcard && p == '?') continue;
    if (fold(n) != fold(p)) return false;
  }
  return true;
}

bool is_index_name(const std::string& name) {
  return name_matches(name, INDEX_PATTERN, true);
}

bool is_summary_name(const std::string& name) {
  return name_matches(name, SUMMARY_PATTERN, true);
}

// The letter keeps its own case: "mailAidx.jov" gives "summaryA.jov".
std::string summary_name_for(const std::string& index) {
  char name[NAME_SIZE + 2];
  snprintf(name, sizeof name, lower_case(index, "mail") ? "summary%c.jov" : "SUMMARY%c.JOV",
           index[INDEX_LETTER]);
  return name;
}

std::string index_name_for(const std::string& summary) {
  char name[NAME_SIZE + 2];
  snprintf(name, sizeof name, lower_case(summary, "summary") ? "mail%cidx.jov" : "MAIL%cIDX.JOV",
           summary[SUMMARY_LETTER]);
  return name;
}

bool same_letter(const std::string& index, const std::string& summary) {
  return fold(static_cast<unsigned char>(index[INDEX_LETTER])) ==
         fold(static_cast<unsigned char>(summary[SUMMARY_LETTER]));
}

std::string mailbag_file_of(const std::string& hidden) {
  return hidden.substr(1, NAME_SIZE);
}

// Case counts here, and whatever follows the target is ignored. |name| must not be empty, or
// compare() throws for position 1.
bool belongs_to(const std::string& name, const std::string& target) {
  return name.compare(1, target.size(), target) == 0;
}
