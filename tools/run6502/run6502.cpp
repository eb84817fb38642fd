// Runs a memory image on the soundtrack player's 6502 with 64 KiB of plain RAM until the program
// traps itself (an instruction that jumps or branches to itself), the instruction budget runs
// out, or an opcode cannot run. Test suites such as Klaus Dormann's functional test end in such a
// trap, and the trap's address tells success from failure.
#include "sid_player/mos6502.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t default_budget = 100'000'000;

// These values are also written out in `usage_text`, for scripts to rely on, so the two must be
// changed together.
constexpr int exit_trapped = 0;
constexpr int exit_budget_used = 1;
constexpr int exit_bad_arguments = 2;
constexpr int exit_cannot_run = 3;

constexpr const char* usage_text =
    "usage: run6502 FILE LOAD_HEX START_HEX [--max N]\n"
    "Loads FILE into 64 KiB of RAM at LOAD_HEX, starts the NMOS 6502 at START_HEX and runs it\n"
    "until an instruction jumps or branches to itself, N instructions have run (default\n"
    "100000000), or it meets an opcode that cannot run (not a documented one). Prints the speed,\n"
    "then as its last line \"stopped at $XXXX after N instructions\".\n"
    "Addresses are hexadecimal, with or without a leading $ or 0x. An image that would run past\n"
    "$FFFF is an error (nothing is dropped).\n"
    "Exit status: 0 stopped on a jump or branch to itself; 1 the instruction budget ran out;\n"
    "3 an opcode that cannot run; 2 bad arguments, or an image that cannot be read or does not "
    "fit.\n";

// The vector covers the full 16-bit range, so an address needs no bounds check. There is no ROM
// and no device: a write lands anywhere, even on the program itself.
struct FlatRam final : Mos6502Memory {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);

    uint8_t get_byte(uint16_t address) override { return bytes[address]; }
    void write_byte(uint16_t address, uint8_t value) override { bytes[address] = value; }
};

// Takes "$0400", "0x400" and "400" alike. A bare prefix leaves nothing and is refused, and so are
// more than four digits, even leading zeros as in "00400".
std::optional<uint16_t> parse_address(std::string_view text) {
    if (text.starts_with("$")) {
        text.remove_prefix(1);
    } else if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // "0400" goes through 0, 4 and 64 to 1024. With four digits at most the value cannot pass
        // $FFFF, so the cast below loses nothing.
        value = value * 16 + digit;
    }
    return static_cast<uint16_t>(value);
}

// Plain digits, without sign or blanks. The length check replaces an overflow check in the loop,
// at the price of refusing 20-digit numbers that would still fit. Zero is accepted.
std::optional<uint64_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > 19) {  // 19 decimal digits always fit in 64 bits
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

struct Arguments {
    std::string file;
    uint16_t load = 0;
    uint16_t start = 0;
    uint64_t budget = default_budget;
};

// Returns the status so that a caller can report and leave in one statement. The usage text
// follows because the command line itself was wrong.
int bad_arguments(const std::string& message) {
    std::fprintf(stderr, "run6502: %s\n%s", message.c_str(), usage_text);
    return exit_bad_arguments;
}

// Same status as a bad command line but without the usage text, since here the arguments were well
// formed and the file is at fault.
int bad_image(const std::string& message) {
    std::fprintf(stderr, "run6502: %s\n", message.c_str());
    return exit_bad_arguments;
}

// Fills `arguments`; returns -1 to go on, otherwise the exit status.
int parse_arguments(int argc, char** argv, Arguments& arguments) {
    // Collected separately, so that options may stand before, between or after the three
    // arguments. The views point into argv, which lasts as long as the program.
    std::vector<std::string_view> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (arg == "--max") {
            if (i + 1 >= argc) {
                return bad_arguments("--max needs a number of instructions");
            }
            // The increment consumes the value, so it is not taken for a positional argument on
            // the next round. If --max is given twice, the later one wins.
            const auto budget = parse_count(argv[++i]);
            if (!budget) {
                return bad_arguments("--max takes a decimal number of instructions, not '" +
                                     std::string(argv[i]) + "'");
            }
            arguments.budget = *budget;
        } else if (arg.starts_with("--")) {
            return bad_arguments("unknown option '" + std::string(arg) + "'");
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3) {
        return bad_arguments("expected FILE LOAD_HEX START_HEX");
    }
    arguments.file = positional[0];
    const auto load = parse_address(positional[1]);
    const auto start = parse_address(positional[2]);
    if (!load) {
        return bad_arguments("load address '" + std::string(positional[1]) +
                             "' is not a hexadecimal address $0000-$FFFF");
    }
    if (!start) {
        return bad_arguments("start address '" + std::string(positional[2]) +
                             "' is not a hexadecimal address $0000-$FFFF");
    }
    arguments.load = *load;
    arguments.start = *start;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    // Help gives 0, which also ends the program; -1 alone means go on.
    if (const int status = parse_arguments(argc, argv, arguments); status >= 0) {
        return status;
    }

    std::ifstream in(arguments.file, std::ios::binary);
    if (!in) {
        return bad_image("cannot read '" + arguments.file + "'");
    }
    // Stream buffer iterators copy the raw bytes, whereas formatted reading would skip those that
    // look like white space.
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // Opening may succeed and reading still fail; without this check a partly read image would be
    // run as if complete.
    if (in.bad()) {
        return bad_image("cannot read '" + arguments.file + "'");
    }
    // The room left is counted up to and including $FFFF: loaded at $FF00, an image of 256 bytes
    // fits exactly and one of 257 is refused. The copy below relies on this check.
    if (image.size() > 0x10000u - arguments.load) {
        char message[128];
        std::snprintf(message, sizeof message, "an image of %zu bytes at $%04X runs past $FFFF",
                      image.size(), arguments.load);
        return bad_image(message);
    }

    FlatRam ram;
    std::copy(image.begin(), image.end(), ram.bytes.begin() + arguments.load);
    Mos6502 cpu;
    // Execution starts at the given address directly; the reset vector in the image is not used.
    cpu.pc = arguments.start;

    // The initial value covers the loop ending by its own condition; the two breaks set the
    // others. With --max 0 nothing runs and the budget counts as used up.
    enum class Stop { Trapped, BudgetUsed, CannotRun } stop = Stop::BudgetUsed;
    uint64_t executed = 0;
    const auto started = std::chrono::steady_clock::now();
    while (executed < arguments.budget) {
        const uint16_t before = cpu.pc;
        // An instruction that cannot run is not counted. The message below reads the opcode at
        // `cpu.pc`, so it depends on step() leaving the program counter on it.
        if (!cpu.step(ram)) {
            stop = Stop::CannotRun;
            break;
        }
        ++executed;
        // A jump to itself or a taken branch with offset -2 leaves the program counter where it
        // was. A branch that is not taken moves on, so it is no trap. The trapping instruction is
        // included in the count.
        if (cpu.pc == before) {
            stop = Stop::Trapped;
            break;
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

    // Status 0 says only that the program trapped itself; whether that means success depends on
    // the address printed below.
    int status = exit_trapped;
    if (stop == Stop::CannotRun) {
        std::fprintf(stderr, "run6502: opcode $%02X at $%04X is not a documented 6502 opcode\n",
                     ram.bytes[cpu.pc], cpu.pc);
        status = exit_cannot_run;
    } else if (stop == Stop::BudgetUsed) {
        std::fprintf(stderr, "run6502: the budget of %llu instructions ran out\n",
                     static_cast<unsigned long long>(arguments.budget));
        status = exit_budget_used;
    }
    const double seconds = elapsed.count();
    const double mips = seconds > 0 ? static_cast<double>(executed) / seconds / 1e6 : 0.0;
    std::printf("%.1f million instructions per second (%llu cycles in %.3f s)\n", mips,
                static_cast<unsigned long long>(cpu.cycles), seconds);
    // Printed for all three ways of stopping, and last on standard output, as the usage text
    // promises; the reasons for a failed run go to standard error.
    std::printf("stopped at $%04X after %llu instructions\n", cpu.pc,
                static_cast<unsigned long long>(executed));
    return status;
}
