// Runs single-instruction tests recorded on a real 8086 (one gzip'd JSON array per opcode) through
// Recompiler::step on bare RAM and compares the final registers, flags and memory. The machine
// differs from the hardware on purpose in a few places; those flags are masked and those files
// and rows skipped, each with its reason, in the tables below.
//
// Usage: cpu_conformance DIR... ; exit status 0 when nothing failed, 1 otherwise, 77 when a folder
// is missing (the CTest skip code).
#include "bus/memory_bus.h"
#include "cpu/cpu_state.h"
#include "dos/dos_environment.h"
#include "recompiler/instruction.h"
#include "recompiler/recompiler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The tool's own stdout; the process's stdout and stderr go to /dev/null while tests run.
FILE* report = stdout;

// The order must match RegisterIndex, because make_row, actual_register and the comparison in
// run_file are joined by plain index. Each name is both the key looked up in a test's "regs"
// object and the label in a failure line.
constexpr std::array<const char*, 14> REGISTER_NAMES = {
    "ax", "bx", "cx", "dx", "cs", "ss", "ds", "es", "sp", "bp", "si", "di", "ip", "flags"};
enum RegisterIndex { AX, BX, CX, DX, CS, SS, DS, ES, SP, BP, SI, DI, IP, FLAGS };

// One recorded test in plain form. make_row fills both register sets completely, so a register the
// instruction should leave alone is compared too.
struct Row {
    std::array<uint16_t, 14> initial{};
    std::array<uint16_t, 14> expected{};
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> prefixes;  // the leading 26 2E 36 3E F2 F3 bytes

    bool has_prefix(uint8_t prefix) const {
        return std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end();
    }
    // Assumes a single opcode byte after the prefixes, which puts ModR/M at prefixes.size() + 1.
    // For 26 8E D8 that is index 2, and D8 >> 3 & 7 gives 3. An instruction too short to have the
    // byte yields 0, so the "reg != 0" and "reg >= 4" skip rules do not fire on it.
    unsigned modrm_reg() const {
        const size_t at = prefixes.size() + 1;
        return at < bytes.size() ? (bytes[at] >> 3) & 7 : 0;
    }
    uint8_t modrm_byte() const {
        const size_t at = prefixes.size() + 1;
        return at < bytes.size() ? bytes[at] : 0;
    }
    // The count as the test sets it, before any modulo; the shift and rotate skip rules depend on
    // seeing the full 0-255 value.
    uint8_t cl() const { return static_cast<uint8_t>(initial[CX]); }
    uint8_t al() const { return static_cast<uint8_t>(initial[AX]); }
    bool initial_flag(uint16_t bit) const { return (initial[FLAGS] & bit) != 0; }
};

// Only the verdict matters here; the decoded instruction is thrown away.
bool decodes(const Row& row) {
    Instruction insn;
    return decode_instruction(row.bytes, row.initial[IP], insn);
}

constexpr uint16_t CF = 0x0001, AF = 0x0010, OF = 0x0800;

// Whole files where the hardware does what this machine does differently or not at all.
struct FileSkip {
    // Space-separated test file names without ".json.gz". A name is an opcode ("54") or an opcode
    // with its ModR/M reg digit ("D0.6"), and must match in full.
    const char* files;
    const char* reason;
};
// Checked before any row is built; every test in a matching file is counted as skipped.
const FileSkip FILE_SKIPS[] = {
    {"54", "the 8086 pushes the decremented SP; this machine pushes SP from before the push"},
    {"60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F",
     "8086 aliases of Jcc; later decoders read other instructions"},
    {"C0 C1 C8 C9", "8086 aliases of RET/RETF; later decoders read other instructions"},
    {"D0.6 D1.6 D2.6 D3.6", "undocumented SETMO/SETMOC; this machine leaves SAL unimplemented"},
    {"FF.7", "8086 alias of PUSH, invalid for later decoders"},
    {"CC CD",
     "INT3 and INT n through the vector table; INT n goes to the DOS services, INT3 unimplemented"},
    {"9E 9F D7 A7", "SAHF, LAHF, XLAT and CMPSW are not implemented"},
};

// Rows where the hardware result depends on something this machine settles differently.
struct RowSkip {
    const char* files;  // "*" for every file
    // A plain function pointer, so the lambdas in the table must not capture; a rule can judge
    // only by the row, which includes the expected results.
    bool (*applies)(const Row&);
    const char* reason;
};
// One matching rule is enough to skip a row. A divide fault is recognised by its outcome, an
// expected CS:IP of 0000:0400. The segment-end rule adds in more than 16 bits, so the sum does not
// wrap: 2 bytes at FFFE end exactly at 10000 and are kept, while 3 bytes reach 10001 and are
// skipped.
const RowSkip ROW_SKIPS[] = {
    {"D2.4 D2.5 D2.7", [](const Row& r) { return r.cl() >= 8; },
     "byte shift count >= 8: counts are taken modulo the width"},
    {"D3.4 D3.5 D3.7", [](const Row& r) { return r.cl() >= 16; },
     "word shift count >= 16: counts are taken modulo the width"},
    {"D2.0 D2.1 D3.0 D3.1", [](const Row& r) { return r.cl() == 32; },
     "rotate by 32: a count of 0 modulo 32 does nothing here"},
    {"D2.2 D2.3 D3.2 D3.3", [](const Row& r) { return r.cl() >= 32; },
     "rotate through carry by >= 32: counts are taken modulo 32"},
    {"F6.6 F6.7 F7.6 F7.7 D4",
     [](const Row& r) { return r.expected[CS] == 0 && r.expected[IP] == 0x0400; },
     "divide fault: this machine raises no divide interrupt"},
    {"F6.7 F7.7", [](const Row& r) { return r.has_prefix(0xF2) || r.has_prefix(0xF3); },
     "the 8086 negates the IDIV quotient under a REP prefix"},
    {"CE", [](const Row& r) { return r.initial_flag(OF); },
     "INTO with OF set interrupts; INTO is not implemented"},
    {"A4 A6 AC AD",
     [](const Row& r) { return r.has_prefix(0x26) || r.has_prefix(0x2E) || r.has_prefix(0x36); },
     "segment override on a string source: the source is always DS:SI here"},
    {"A4 AA AB", [](const Row& r) { return r.has_prefix(0xF2); },
     "the 8086 repeats MOVS/STOS under F2; this machine only under F3"},
    {"AC AD", [](const Row& r) { return r.has_prefix(0xF2) || r.has_prefix(0xF3); },
     "the 8086 repeats LODS; this machine loads once"},
    {"8C 8E", [](const Row& r) { return r.modrm_reg() >= 4; },
     "segment register 4-7: the 8086 uses reg & 3, later decoders see FS/GS or nothing"},
    {"C6 C7", [](const Row& r) { return r.modrm_reg() != 0; },
     "ModR/M reg != 0: ignored by the 8086, invalid for later decoders"},
    {"*", [](const Row& r) { return r.initial[IP] + r.bytes.size() > 0x10000; },
     "instruction crosses offset FFFF: the fetch window stops at the segment end"},
    // Rows the data's README does not list, where the same kinds of difference apply.
    {"8F", [](const Row& r) { return r.modrm_reg() != 0; },
     "ModR/M reg != 0: ignored by the 8086, invalid for later decoders (as C6 C7)"},
    {"D8 D9 DA DB DC DD DE DF", [](const Row& r) { return !decodes(r); },
     "ESC form Zydis rejects: the 8086 takes every D8-DF as ESC, this machine halts on it"},
    {"FF.6", [](const Row& r) { return r.modrm_byte() == 0xF4; },
     "PUSH SP in its FF /6 form: the 8086 pushes the decremented SP (as 54)"},
    {"FF.2", [](const Row& r) { return r.modrm_byte() == 0xD4; },
     "CALL SP: the 8086 reads SP before pushing IP, this machine reads it after the push"},
};

// Compares whole names, never parts, so a list holding "D2.4" does not match file "D2". For "C8"
// in "C0 C1 C8 C9" the pieces tried are at offsets 0, 3 and 6, and the third matches.
bool names_file(const char* list, const std::string& file) {
    const std::string_view names(list);
    if (names == "*") {
        return true;
    }
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find(' ', start);
        if (end == std::string_view::npos) {
            // The last name has no space after it; ending it at the list's length also pushes
            // start past the end, which stops the loop.
            end = names.size();
        }
        if (names.substr(start, end - start) == file) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Without a dot, find returns npos and substr keeps the whole name: "D2.4" gives "D2", "9C" stays
// "9C".
std::string base_opcode(const std::string& file) {
    return file.substr(0, file.find('.'));
}

// Flags compared: the nine flags of this machine (its FLAGS word keeps bits 12-15 clear), minus
// the flags the hardware leaves undefined, minus the flags this machine settles otherwise.
uint16_t flags_mask(const std::string& file, const json& metadata) {
    // Bits 0, 2, 4, 6, 7, 8, 9, 10 and 11. Each step below can only clear bits, so the order of
    // the steps does not change the result.
    uint16_t mask = 0x0FD5;
    const std::string opcode = base_opcode(file);
    if (metadata.contains("opcodes") && metadata["opcodes"].contains(opcode)) {
        const json* entry = &metadata["opcodes"][opcode];
        if (file.size() > opcode.size() && entry->contains("reg")) {
            // For "D2.4" the opcode is two characters long, so substr(3) picks the key "4". This
            // is a const lookup, which cannot add a missing key: the metadata must have an entry
            // for each reg digit that occurs as a file name.
            entry = &(*entry)["reg"][file.substr(opcode.size() + 1)];
        }
        if (entry->contains("flags-mask")) {
            mask &= entry->at("flags-mask").get<uint16_t>();
        }
    }
    // AF is computed only by the BCD adjustments and loaded by POPF/IRET.
    if (!names_file("27 2F 37 3F 9D CF", file)) {
        // The complement is computed as an int, so the cast brings it back to 16 bits, here FFEF.
        mask &= static_cast<uint16_t>(~AF);
    }
    // Shifts and rotates never change OF here.
    if (opcode == "D0" || opcode == "D1" || opcode == "D2" || opcode == "D3") {
        mask &= static_cast<uint16_t>(~OF);
    }
    if (opcode == "D4") {
        mask &= static_cast<uint16_t>(~0x00C0);  // AAM: ZF from all of AX, SF from AH
    }
    if (opcode == "D5") {
        mask &= static_cast<uint16_t>(~0x0080);  // AAD clears SF
    }
    return mask;
}

// Returns the whole decompressed text. A file that cannot be opened gives an empty string, which
// json::parse rejects by throwing.
std::string read_gzip(const fs::path& path) {
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[1 << 16];
    int got;
    // gzread returns 0 at the end and -1 on an error; both end the loop, and the text read so far
    // is returned.
    while ((got = gzread(file, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    gzclose(file);
    return text;
}

Row make_row(const json& test) {
    Row row;
    const json& initial = test["initial"]["regs"];
    const json& final_regs = test["final"]["regs"];
    for (size_t i = 0; i < REGISTER_NAMES.size(); ++i) {
        row.initial[i] = initial.at(REGISTER_NAMES[i]).get<uint16_t>();
        // The final state may leave out registers, which then count as unchanged: if bx is
        // missing, its initial value is expected.
        row.expected[i] = final_regs.contains(REGISTER_NAMES[i])
                              ? final_regs[REGISTER_NAMES[i]].get<uint16_t>()
                              : row.initial[i];
    }
    row.bytes = test["bytes"].get<std::vector<uint8_t>>();
    // Stops at the first byte that is not a prefix, so operand bytes with the same values are not
    // taken for prefixes: F3 26 A4 has two, B0 26 has none.
    for (uint8_t b : row.bytes) {
        if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0xF2 && b != 0xF3) {
            break;
        }
        row.prefixes.push_back(b);
    }
    return row;
}

uint16_t actual_register(const CpuState& cpu, size_t index) {
    switch (index) {
    case AX: return cpu.ax;
    case BX: return cpu.bx;
    case CX: return cpu.cx;
    case DX: return cpu.dx;
    case CS: return cpu.cs;
    case SS: return cpu.ss;
    case DS: return cpu.ds;
    case ES: return cpu.es;
    case SP: return cpu.sp;
    case BP: return cpu.bp;
    case SI: return cpu.si;
    case DI: return cpu.di;
    case IP: return cpu.ip;
    default: return cpu.flags.to_u16();
    }
}

struct Totals {
    size_t passed = 0, failed = 0, skipped = 0;
};

// Limits the FAIL lines only; with 0 the per-file failure count is still printed.
size_t failures_shown_per_file = 3;

// Runs each unskipped row as set up, one step, then compare. Bus, recompiler and DOS environment
// are shared by all rows and files and are not reset here: a row writes just the cells it lists,
// so other memory keeps what earlier rows left. Only the addresses in the final "ram" list are
// compared.
void run_file(const fs::path& path, const json& metadata, Recompiler& recompiler, MemoryBus& bus,
              DosEnvironment& dos, Totals& totals) {
    std::string file = path.filename().string();
    // Relies on main passing only names that end in the suffix; "D2.4.json.gz" becomes "D2.4".
    file = file.substr(0, file.size() - std::string_view(".json.gz").size());
    for (const FileSkip& skip : FILE_SKIPS) {
        if (names_file(skip.files, file)) {
            // Parsed only to count the tests for the skipped total.
            const json tests = json::parse(read_gzip(path));
            totals.skipped += tests.size();
            return;
        }
    }
    const json tests = json::parse(read_gzip(path));
    const size_t failed_before = totals.failed;
    const uint16_t mask = flags_mask(file, metadata);
    size_t shown = 0;
    for (const json& test : tests) {
        const Row row = make_row(test);
        bool skip = false;
        for (const RowSkip& rule : ROW_SKIPS) {
            // The name is tested before the predicate, so a rule's predicate runs only on rows of
            // the files it names.
            skip = skip || (names_file(rule.files, file) && rule.applies(row));
        }
        if (skip) {
            ++totals.skipped;
            continue;
        }

        // A fresh state for each row, so no register or flag carries over from the one before.
        CpuState cpu;
        cpu.ax = row.initial[AX], cpu.bx = row.initial[BX], cpu.cx = row.initial[CX];
        cpu.dx = row.initial[DX], cpu.cs = row.initial[CS], cpu.ss = row.initial[SS];
        cpu.ds = row.initial[DS], cpu.es = row.initial[ES], cpu.sp = row.initial[SP];
        cpu.bp = row.initial[BP], cpu.si = row.initial[SI], cpu.di = row.initial[DI];
        cpu.ip = row.initial[IP];
        cpu.flags.load_u16(row.initial[FLAGS]);
        for (const json& cell : test["initial"]["ram"]) {
            // The same mask is applied to the final cells below, so both lists refer to the same
            // bytes.
            bus.memory[cell[0].get<uint32_t>() & ADDRESS_MASK] = cell[1].get<uint8_t>();
        }
        bus.ega.vram_dirty = false;  // keeps the frame-boundary hook out of the way
        const bool executed = recompiler.step(cpu, bus, dos);

        std::string problems;
        char line[160];
        // The comparison goes on after a failed step, so the report also shows what differs in
        // registers and memory.
        if (!executed) {
            problems += " not executed;";
        }
        for (size_t i = 0; i < REGISTER_NAMES.size(); ++i) {
            // Only FLAGS is masked. The message prints the unmasked values, so a flags line can
            // also show differences in bits that were not compared.
            const uint16_t keep = i == FLAGS ? mask : 0xFFFF;
            const uint16_t actual = actual_register(cpu, i);
            if ((actual & keep) != (row.expected[i] & keep)) {
                std::snprintf(line, sizeof(line), " %s=%04X want %04X;", REGISTER_NAMES[i], actual,
                              row.expected[i]);
                problems += line;
            }
        }
        // PUSHF: the hardware stores 1s in FLAGS bits 12-15, this machine 0s.
        const uint32_t pushed_high =
            linear_address(row.initial[SS], static_cast<uint16_t>(row.initial[SP] - 1));
        for (const json& cell : test["final"]["ram"]) {
            const uint32_t address = cell[0].get<uint32_t>() & ADDRESS_MASK;
            // FLAGS bits 12-15 are bits 4-7 of the pushed word's high byte, hence 0F. With SP 0100
            // the word lies at 00FE and its high byte at 00FF, which is SP - 1; the 16-bit cast
            // lets SP 0000 wrap to FFFF within the segment.
            const uint8_t keep = file == "9C" && address == pushed_high ? 0x0F : 0xFF;
            const uint8_t want = cell[1].get<uint8_t>();
            if ((bus.memory[address] & keep) != (want & keep)) {
                std::snprintf(line, sizeof(line), " [%05X]=%02X want %02X;", address,
                              bus.memory[address], want);
                problems += line;
            }
        }
        if (problems.empty()) {
            ++totals.passed;
            continue;
        }
        ++totals.failed;
        if (shown++ < failures_shown_per_file) {
            std::fprintf(report, "FAIL %s #%zu \"%s\":%s\n", file.c_str(),
                         test.value("test_num", size_t{0}), test["name"].get<std::string>().c_str(),
                         problems.c_str());
        }
    }
    // The totals span all files, so this file's share is the difference from the count at its
    // start. A file without failures prints nothing.
    if (totals.failed != failed_before) {
        std::fprintf(report, "%s: %zu failed\n", file.c_str(), totals.failed - failed_before);
    }
}
}  // namespace

// Bad usage exits with 2, apart from the statuses listed at the top.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cpu_conformance DIR...\n");
        return 2;
    }
    // All folders are checked before any test runs and while stdout is still the real one, so the
    // message is visible.
    for (int i = 1; i < argc; ++i) {
        if (!fs::is_directory(argv[i])) {
            std::printf("SKIPPED: test data folder %s is absent\n", argv[i]);
            return 77;
        }
    }
    // Text still buffered must go out now, or it would be written to /dev/null later.
    std::fflush(stdout);
    // The duplicate must be taken before dup2 below replaces descriptor 1; otherwise the report
    // would go to /dev/null as well.
    report = fdopen(dup(STDOUT_FILENO), "w");
    // The interpreter's own lines ("[UNHANDLED]" for the escape and INTO rows, "[CPU ERROR]")
    // would drown the report.
    const int devnull = open("/dev/null", O_WRONLY);
    // Replacing the descriptors catches output from any library, not just printf. From here on,
    // messages must go through report to be seen.
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    close(devnull);

    MemoryBus bus;
    DosEnvironment dos(fs::temp_directory_path());
    Recompiler recompiler(0);
    recompiler.plain_machine = true;
    if (const char* shown = std::getenv("CPU_CONFORMANCE_SHOW")) {
        // Text that is not a number converts to 0, which hides the FAIL lines.
        failures_shown_per_file = std::strtoul(shown, nullptr, 10);
    }
    // Only the variable's presence counts, here and below; setting it to "0" still switches the
    // feature off.
    if (std::getenv("CPU_CONFORMANCE_NO_CACHE") != nullptr) {
        recompiler.use_decode_cache = false;
    }
    if (std::getenv("CPU_CONFORMANCE_NO_BLOCKS") != nullptr) {
        recompiler.use_blocks = false;
    }

    Totals totals;
    for (int i = 1; i < argc; ++i) {
        const fs::path dir(argv[i]);
        // An empty object lets flags_mask run without metadata: it finds no "opcodes" and applies
        // just its own exclusions.
        json metadata = json::object();
        if (fs::exists(dir / "metadata.json")) {
            std::FILE* f = std::fopen((dir / "metadata.json").c_str(), "rb");
            std::string text;
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof(buffer), f)) > 0) {
                text.append(buffer, got);
            }
            std::fclose(f);
            metadata = json::parse(text);
        } else {
            std::fprintf(report, "warning: %s has no metadata.json; no undefined-flag masks\n",
                         argv[i]);
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            // The suffix is 8 characters long, so the name must have at least one more.
            // metadata.json does not end in .gz and is left out.
            if (name.size() > 8 && name.ends_with(".json.gz")) {
                files.push_back(entry.path());
            }
        }
        // Directory iteration has no fixed order; sorting keeps the report, and the memory carried
        // from file to file, the same between runs.
        std::sort(files.begin(), files.end());
        for (const fs::path& path : files) {
            run_file(path, metadata, recompiler, bus, dos, totals);
        }
    }
    std::fprintf(report, "%zu passed, %zu failed, %zu skipped\n", totals.passed, totals.failed,
                 totals.skipped);
    std::fflush(report);
    // Skipped rows do not affect the status.
    return totals.failed == 0 ? 0 : 1;
}
