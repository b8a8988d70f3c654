// The mailbag's names: the index file's pattern, the summary file that pairs
// with it by the mailbag letter, and which mailbag file a run's hidden name
// belongs to. Every rule about how these files are named is here.
#ifndef JOV_SORT_NAMES_H_
#define JOV_SORT_NAMES_H_

#include <cstddef>
#include <string>

/// The index file's name, "?" standing for the mailbag letter; also what a
/// failure names where no index file is known yet.
inline constexpr char INDEX_PATTERN[] = "MAIL?IDX.JOV";
inline constexpr char SUMMARY_PATTERN[] = "SUMMARY?.JOV";
/// Every mailbag file's name is this long, as DOS names were.
inline constexpr size_t NAME_SIZE = 12;

/// Whether |name| is 12 bytes that match |pattern| as DOS matched names:
/// letters without regard to case, and "?" in |pattern| standing for any
/// one byte where |wildcard| allows it.
bool name_matches(const std::string& name, const char* pattern, bool wildcard);

/// Whether |name| is an index or a summary file's name, in any case.
bool is_index_name(const std::string& name);
bool is_summary_name(const std::string& name);

/// The summary file that pairs with |index|: its mailbag letter, in the
/// index file's case ("SUMMARYA.JOV" for "MAILAIDX.JOV", "summarya.jov"
/// for "mailaidx.jov"), so that two packets whose names differ only in
/// case are never paired across.
std::string summary_name_for(const std::string& index);
/// The index file that pairs with |summary|, in the summary file's case.
std::string index_name_for(const std::string& summary);
/// Whether two mailbag files' names carry the same letter, in any case.
bool same_letter(const std::string& index, const std::string& summary);

/// The mailbag file that a run's hidden name ".NAME.ID..." belongs to:
/// the 12 bytes after the dot.
std::string mailbag_file_of(const std::string& hidden);
/// Whether the hidden name |name| belongs to the mailbag file |target|.
bool belongs_to(const std::string& name, const std::string& target);

#endif  // JOV_SORT_NAMES_H_
