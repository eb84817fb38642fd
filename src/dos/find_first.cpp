/*
 * Searches the host folder `base_dir` for names that fit a DOS pattern and hands the matches to
 * the game one at a time. `find_first` builds a sorted list in `find_results` and reports entry 0;
 * each later `find_next` steps `find_index` through that same list without rereading the folder.
 * Both deliver through `write_dta_entry`, which writes to the address held in `dta_segment` and
 * `dta_offset`, and report the outcome in AX and the carry flag.
 */
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"

#include <algorithm>
#include <sys/stat.h>

namespace {
constexpr uint16_t NO_MORE_FILES = 18;
constexpr uint8_t ARCHIVE_ATTRIBUTE = 0x20;
constexpr uint16_t FIXED_TIME = 0x6000;  // 12:00:00
// Packed as years since 1980, month, day: 8 << 9 | 11 << 5 | 1.
constexpr uint16_t FIXED_DATE = 0x1161;  // 1 November 1988
constexpr uint16_t DTA_ATTRIBUTE = 0x15;
constexpr uint16_t DTA_NAME_BYTES = 13;

// A failed stat gives 0, so the entry is still reported, with no size. Sizes from 4 GiB up wrap: 4
// GiB + 5 becomes 5.
uint32_t host_size_low_32(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(info.st_size) & 0xFFFFFFFFu);
}
}  // namespace

bool wildcard_match(std::string_view pattern_text, std::string_view name_text) {
    const auto pattern = split_characters(pattern_text);
    const auto name = split_characters(name_text);
    size_t i = 0, j = 0;
    std::optional<size_t> star;
    size_t star_mark = 0;
    while (j < name.size()) {
        if (i < pattern.size() && (pattern[i] == "?" || pattern[i] == name[j])) {
            ++i, ++j;
        } else if (i < pattern.size() && pattern[i] == "*") {
            star = i++;
            star_mark = j;
        } else if (star) {
            // Lets the last star swallow one more character and retries after it. "*AB" on "AAB":
            // B fails against the second A, so the star takes the first A and "AB" then fits.
            j = ++star_mark;
            i = *star + 1;
        } else {
            return false;
        }
    }
    while (i < pattern.size() && pattern[i] == "*") {
        ++i;
    }
    return i == pattern.size();
}

bool find_pattern_matches(std::string_view pattern, std::string_view entry_name) {
    const std::string p = ascii_upper(pattern);
    const std::string n = ascii_upper(entry_name);
    // "*.*" is accepted here because the matcher would demand a real dot and miss names without an
    // extension.
    if (p == n || p == "*" || p == "*.*") {
        return true;
    }
    if (p.find_first_of("*?") != std::string::npos) {
        return wildcard_match(p, n);
    }
    // Without wildcards, names agree if their 8.3 forms do: "LONGFILENAME.DATA" finds
    // "LONGFILE.DAT".
    return to_dos_8_3(pattern) == to_dos_8_3(entry_name);
}

void DosEnvironment::find_first(CpuState& cpu, MemoryBus& bus) {
    const std::string text = read_asciiz(bus, cpu.ds, cpu.dx);
    const std::string pattern = dos_final_component(text).value_or(text);

    std::vector<std::pair<std::string, std::filesystem::path>> matches;
    for (std::string& entry : list_folder(base_dir)) {
        if (find_pattern_matches(pattern, entry)) {
            // Built before the move below, which takes the text out of `entry`.
            std::filesystem::path path = join_inside(base_dir, entry);
            matches.emplace_back(std::move(entry), std::move(path));
        }
    }
    // std::string compares as unsigned bytes, so "B.DAT" sorts before "a.dat".
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Cut only after sorting, so the names kept are the first in byte order.
    if (matches.size() > MAX_FIND_RESULTS) {
        matches.resize(MAX_FIND_RESULTS);
    }

    find_results = std::move(matches);
    find_index = 0;
    if (find_results.empty()) {
        log_line("[DOS INT 21h] FindFirst " + quote_for_log(text) + " -> NOT FOUND\n");
        cpu.ax = NO_MORE_FILES;
        cpu.flags.cf = true;
        return;
    }
    // Both names come from outside (game memory, the host's folder): quoted, so that no escape
    // sequence in them reaches the terminal.
    log_line("[DOS INT 21h] FindFirst " + quote_for_log(text) + " -> Found " +
             quote_for_log(find_results[0].first) + " (" + std::to_string(find_results.size()) +
             " matches)\n");
    write_dta_entry(bus, 0);
    cpu.ax = 0;
    cpu.flags.cf = false;
}

void DosEnvironment::find_next(CpuState& cpu, MemoryBus& bus) {
    // Adding 1 to the index, not subtracting from the size, also covers an empty list: 0 + 1 >= 0.
    // The index stays put at the end, so repeated calls keep failing.
    if (find_index + 1 >= find_results.size()) {
        log_line("[DOS INT 21h] FindNext -> End of list\n");
        cpu.ax = NO_MORE_FILES;
        cpu.flags.cf = true;
        return;
    }
    ++find_index;
    write_dta_entry(bus, find_index);
    log_line("[DOS INT 21h] FindNext -> Found " + quote_for_log(find_results[find_index].first) +
             "\n");
    cpu.ax = 0;
    cpu.flags.cf = false;
}

void DosEnvironment::write_dta_entry(MemoryBus& bus, size_t index) {
    if (index >= find_results.size()) {
        return;
    }
    const auto& [name, path] = find_results[index];
    const uint32_t size = host_size_low_32(path);

    // Zeros fill offsets 0 to 14h, which puts the attribute at 15h, time at 16h, date at 18h, size
    // at 1Ah and name at 1Eh.
    std::vector<uint8_t> record(DTA_ATTRIBUTE, 0);
    record.push_back(ARCHIVE_ATTRIBUTE);
    for (uint32_t value : {uint32_t{FIXED_TIME}, uint32_t{FIXED_DATE}}) {
        record.push_back(static_cast<uint8_t>(value & 0xFF));
        record.push_back(static_cast<uint8_t>(value >> 8));
    }
    for (int shift = 0; shift < 32; shift += 8) {
        record.push_back(static_cast<uint8_t>(size >> shift));
    }
    // The host name is not shortened to 8.3: a long one fills all 13 bytes and loses its zero.
    std::string dos_name = ascii_upper(name);
    dos_name.push_back('\0');
    // Caps without padding: "A.DAT" writes 6 bytes and leaves the rest of the name field as it
    // was.
    dos_name.resize(std::min<size_t>(dos_name.size(), DTA_NAME_BYTES));
    record.insert(record.end(), dos_name.begin(), dos_name.end());

    for (size_t k = 0; k < record.size(); ++k) {
        bus.write_u8(dta_segment, static_cast<uint16_t>(dta_offset + k), record[k]);
    }
}
