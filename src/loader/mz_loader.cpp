/*
 * Turns an MZ program into a machine ready to run: the image and PSP in bus memory, the registers
 * set for its first instruction. The path entry opens a host file, wraps it as a byte source and
 * joins the same route as in-memory bytes: parse the header, probe the entry code segment for an
 * EXEPACK signature, then take the packed or the plain branch. Both branches place the image
 * before relocating it, since relocations patch words already in memory, and both return entry
 * registers still relative to the image segment. The PSP and CPU are written only after a branch
 * succeeds, but a late failure can leave image bytes in bus memory.
 */
#include "loader/mz_loader.h"

#include "bus/memory_bus.h"
#include "common/log.h"
#include "common/regular_file.h"
#include "cpu/cpu_state.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {
// Read in full before anything else, so a file under 28 bytes fails with the end-of-file error
// even if it starts with "MZ".
constexpr size_t MZ_HEADER_LENGTH = 28;
// Words are read low byte first, so the file bytes 4D 5A give 0x5A4D.
constexpr uint16_t MZ_SIGNATURE = 0x5A4D;  // "MZ"
// Just long enough for the later of the two signature positions, bytes 16 and 17.
constexpr size_t EXEPACK_PROBE_LENGTH = 18;
constexpr uint16_t EXEPACK_SIGNATURE = 0x4252;  // "RB"

LoadError eof_error() {
    return {LoadErrorKind::UnexpectedEof, "failed to fill whole buffer"};
}

// Takes the number as an argument, so errno is captured at the call, before building the message
// can change it.
LoadError host_error(int error_number) {
    return {LoadErrorKind::Io, std::strerror(error_number)};
}

// The host file, read with positioned reads so that every failure keeps its own errno text.
class FileSource final : public ByteSource {
  public:
    explicit FileSource(RegularFile file) : file_(std::move(file)) {}

    std::variant<uint64_t, LoadError> length() override {
        // Moves the descriptor's file offset, which does no harm because pread takes its own
        // position and ignores that offset.
        const off_t end = ::lseek(file_.fd, 0, SEEK_END);
        if (end < 0) {
            return host_error(errno);
        }
        return static_cast<uint64_t>(end);
    }

    std::variant<std::monostate, LoadError> read_exact(uint64_t position,
                                                       std::span<uint8_t> out) override {
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on from what has arrived. An
        // empty `out` never enters it and succeeds at any position.
        while (done < out.size()) {
            const ssize_t got = ::pread(file_.fd, out.data() + done, out.size() - done,
                                        static_cast<off_t>(position + done));
            if (got < 0) {
                // A signal interrupted the call before any data came; the same range is asked for
                // again.
                if (errno == EINTR) {
                    continue;
                }
                return host_error(errno);
            }
            // Zero bytes with some still wanted means the end of the file. Without this exit the
            // loop would never finish.
            if (got == 0) {
                return eof_error();
            }
            done += static_cast<size_t>(got);
        }
        return std::monostate{};
    }

  private:
    RegularFile file_;
};

// Works on any variant that has LoadError as one of its alternatives; callers then move the error
// out into their own result type.
template <typename T> bool failed(const T& result) {
    return std::holds_alternative<LoadError>(result);
}

// Sizes come in mixed units: pages of 512 bytes, header paragraphs of 16 bytes, and a relocation
// table offset in bytes from the start of the file. The initial SS and CS are relative to the
// image segment.
struct MzHeader {
    uint16_t signature, bytes_in_last_page, pages, relocation_count, header_paragraphs;
    uint16_t initial_ss, initial_sp, initial_ip, initial_cs, relocation_table_offset;
};

MzHeader parse_header(const std::array<uint8_t, MZ_HEADER_LENGTH>& raw) {
    auto word = [&](size_t at) { return static_cast<uint16_t>(raw[at] | (raw[at + 1] << 8)); };
    // The values fill MzHeader by position, so their order must match its declaration. All are
    // uint16_t, so a swapped pair would still compile. In the file SS precedes SP, but IP precedes
    // CS.
    return {word(0x00), word(0x02), word(0x04), word(0x06), word(0x08),
            word(0x0E), word(0x10), word(0x14), word(0x16), word(0x18)};
}

// Adds the image segment to the word a relocation points at. The plain path stores the two bytes
// one by one and the EXEPACK path as a word; both wrap within the segment.
void relocate_bytewise(MemoryBus& bus, uint16_t segment, uint16_t offset, uint16_t image_segment) {
    const uint16_t value = static_cast<uint16_t>(bus.read_u16(segment, offset) + image_segment);
    bus.write_u8(segment, offset, static_cast<uint8_t>(value & 0xFF));
    // The cast keeps the high byte in the segment: for offset 0xFFFF it goes to offset 0, not to
    // the next linear address.
    bus.write_u8(segment, static_cast<uint16_t>(offset + 1), static_cast<uint8_t>(value >> 8));
}

// Asked before anything is allocated: the header's sizes come from the file and may claim
// gigabytes, but nothing larger than the machine's memory can ever load.
std::optional<LoadError> check_fits(uint16_t image_segment, uint64_t image_length) {
    const uint64_t start = static_cast<uint64_t>(image_segment) * 16;
    // Compared by subtraction, so a huge length cannot overflow a sum. A 16-bit segment starts at
    // 0xFFFF0 at most, which is still inside 1 MiB. Segment 0x0110 starts at 0x1100 and leaves
    // 0xFEF00 bytes.
    if (image_length <= MEMORY_SIZE - start) {
        return std::nullopt;
    }
    char message[112];
    std::snprintf(message, sizeof message,
                  "Program image of %llu bytes does not fit in memory at segment %04X",
                  static_cast<unsigned long long>(image_length), image_segment);
    return LoadError{LoadErrorKind::InvalidData, message};
}

// Checks the size itself because an EXEPACK image's length is known only after unpacking; the
// plain path has already asked before allocating.
std::variant<std::monostate, LoadError> place_image(MemoryBus& bus, uint16_t image_segment,
                                                    std::span<const uint8_t> image) {
    if (auto error = check_fits(image_segment, image.size())) {
        return *std::move(error);
    }
    const uint64_t start = static_cast<uint64_t>(image_segment) * 16;
    std::copy(image.begin(), image.end(), bus.memory.begin() + static_cast<ptrdiff_t>(start));
    return std::monostate{};
}

// What both branches hand back. CS and SS are not yet relocated; load_mz_from adds the image
// segment exactly once.
struct Entry {
    uint16_t cs, ip, ss, sp;
};

std::variant<Entry, LoadError> load_exepack(ByteSource& source, uint64_t file_length,
                                            const MzHeader& header, uint64_t exepack_offset,
                                            MemoryBus& bus, uint16_t image_segment) {
    log_line(Stream::Out, Reach::Buffered,
             "[LOADER] Detected Microsoft EXEPACK compression. Decompressing in-memory...\n");
    // The whole file is held in memory; a packed program never outgrows the machine it unpacks
    // into, so a larger file is refused before the buffer exists.
    if (file_length > MEMORY_SIZE) {
        char message[112];
        std::snprintf(message, sizeof message,
                      "EXEPACK file of %llu bytes is larger than the machine's memory",
                      static_cast<unsigned long long>(file_length));
        return LoadError{LoadErrorKind::InvalidData, message};
    }
    // The whole file is needed, not just the image, because unpack_exepack works with offsets from
    // the start of the file and searches past the header for the relocation table.
    std::vector<uint8_t> file(static_cast<size_t>(file_length));
    if (auto read = source.read_exact(0, file); failed(read)) {
        return std::get<LoadError>(std::move(read));
    }
    auto unpacked = unpack_exepack(file, header.header_paragraphs, exepack_offset);
    if (failed(unpacked)) {
        return std::get<LoadError>(std::move(unpacked));
    }
    const ExepackImage& image = std::get<ExepackImage>(unpacked);
    log_line(Stream::Out, Reach::Buffered,
             "[LOADER] EXEPACK decompressed %zu bytes, applied %zu relocations.\n",
             image.data.size(), image.relocations.size());
    if (auto placed = place_image(bus, image_segment, image.data); failed(placed)) {
        return std::get<LoadError>(std::move(placed));
    }
    for (const ExepackRelocation& relocation : image.relocations) {
        // Two separate additions: this one finds where the word now lies, the one below adjusts
        // the segment value stored there. Both wrap at 16 bits.
        const auto segment = static_cast<uint16_t>(relocation.segment + image_segment);
        bus.write_u16(
            segment, relocation.offset,
            static_cast<uint16_t>(bus.read_u16(segment, relocation.offset) + image_segment));
    }
    return Entry{image.cs, image.ip, image.ss, image.sp};
}

std::variant<Entry, LoadError> load_plain(ByteSource& source, uint64_t file_length,
                                          const MzHeader& header, MemoryBus& bus,
                                          uint16_t image_segment) {
    int64_t end = header.pages == 0 ? static_cast<int64_t>(file_length)
                                    : static_cast<int64_t>(header.pages) * 512;
    // The last page counts only its used bytes, and zero means it is full. With 3 pages and 100
    // bytes in the last, the end is 1536 - 412 = 1124; a 32-paragraph header takes 512 of that and
    // leaves an image of 612 bytes.
    if (header.pages != 0 && header.bytes_in_last_page != 0) {
        end -= 512 - static_cast<int64_t>(header.bytes_in_last_page);
    }
    const int64_t header_length = static_cast<int64_t>(header.header_paragraphs) * 16;
    // Signed until here, so a header longer than the stated end gives an empty image instead of
    // wrapping to a huge length.
    const auto image_length = static_cast<uint64_t>(std::max<int64_t>(end - header_length, 0));
    // Both checks come before the buffer: a header claiming 0xFFFF pages of a short file ends
    // in its end-of-file error without zero-filling 32 MiB first.
    if (image_length > 0 && static_cast<uint64_t>(header_length) + image_length > file_length) {
        return eof_error();
    }
    if (auto error = check_fits(image_segment, image_length)) {
        return *std::move(error);
    }

    std::vector<uint8_t> image(static_cast<size_t>(image_length));
    if (auto read = source.read_exact(static_cast<uint64_t>(header_length), image); failed(read)) {
        return std::get<LoadError>(std::move(read));
    }
    if (auto placed = place_image(bus, image_segment, image); failed(placed)) {
        return std::get<LoadError>(std::move(placed));
    }
    for (unsigned k = 0; k < header.relocation_count; ++k) {
        std::array<uint8_t, 4> entry{};
        // Each entry is four bytes, offset word first and then segment word. Entries are read one
        // at a time, so a table cut short fails after the earlier entries have been applied.
        const uint64_t position = header.relocation_table_offset + 4ull * k;
        if (auto read = source.read_exact(position, entry); failed(read)) {
            return std::get<LoadError>(std::move(read));
        }
        const auto offset = static_cast<uint16_t>(entry[0] | (entry[1] << 8));
        const auto segment = static_cast<uint16_t>((entry[2] | (entry[3] << 8)) + image_segment);
        relocate_bytewise(bus, segment, offset, image_segment);
    }
    return Entry{header.initial_cs, header.initial_ip, header.initial_ss, header.initial_sp};
}

// A freshly started program's PSP, as far as a program reads it: INT 20h at offset 0, the end of
// its memory, an empty environment just below it and an empty command tail.
void build_psp(MemoryBus& bus, uint16_t psp_segment) {
    bus.memory[linear_address(psp_segment, 0x00)] = 0xCD;
    bus.memory[linear_address(psp_segment, 0x01)] = 0x20;
    bus.write_u16(psp_segment, 0x02, 0x9FFF);
    // 0x10 paragraphs are 256 bytes: a PSP at segment 0x0100 names 0x00F0 as its environment.
    bus.write_u16(psp_segment, 0x2C, static_cast<uint16_t>(psp_segment - 0x10));
    bus.memory[linear_address(psp_segment, 0x80)] = 0x00;
    bus.memory[linear_address(psp_segment, 0x81)] = 0x0D;
}
}  // namespace

std::string describe(const LoadError& error) {
    switch (error.kind) {
    case LoadErrorKind::Io: return "I/O error: " + error.message;
    case LoadErrorKind::UnexpectedEof: return "unexpected end of file: " + error.message;
    case LoadErrorKind::InvalidData: return "invalid data: " + error.message;
    }
    // Reached only if `kind` holds a value outside the enumerators.
    return error.message;
}

std::variant<uint64_t, LoadError> MemorySource::length() {
    return bytes.size();
}

std::variant<std::monostate, LoadError> MemorySource::read_exact(uint64_t position,
                                                                 std::span<uint8_t> out) {
    // Reading nothing succeeds anywhere, as it does from a host file: a header longer than the
    // file gives an empty image, not an error.
    if (out.empty()) {
        return std::monostate{};
    }
    // The first test keeps the subtraction from wrapping, and subtracting avoids an overflowing
    // position + size. Of 10 bytes, a read of 4 at position 8 fails because only 2 remain.
    if (position > bytes.size() || out.size() > bytes.size() - position) {
        return eof_error();
    }
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(position), out.size(), out.begin());
    return std::monostate{};
}

std::variant<LoadInfo, LoadError> load_mz_executable(const std::filesystem::path& path,
                                                     MemoryBus& bus, CpuState& cpu,
                                                     uint16_t psp_segment) {
    auto opened = open_regular_file(path);
    if (const auto* refusal = std::get_if<FileRefusal>(&opened)) {
        // Error number 0 marks a refusal without an errno, so its own reason text is used.
        if (refusal->error == 0) {
            return LoadError{LoadErrorKind::Io, refusal->reason};
        }
        return host_error(refusal->error);
    }
    FileSource source(std::get<RegularFile>(std::move(opened)));
    return load_mz_from(source, bus, cpu, psp_segment);
}

std::variant<LoadInfo, LoadError> load_mz_from(ByteSource& source, MemoryBus& bus, CpuState& cpu,
                                               uint16_t psp_segment) {
    std::array<uint8_t, MZ_HEADER_LENGTH> raw{};
    if (auto read = source.read_exact(0, raw); failed(read)) {
        return std::get<LoadError>(std::move(read));
    }
    const MzHeader header = parse_header(raw);
    if (header.signature != MZ_SIGNATURE) {
        return LoadError{LoadErrorKind::InvalidData, "Not an MZ executable"};
    }
    auto length = source.length();
    if (failed(length)) {
        return std::get<LoadError>(std::move(length));
    }
    const uint64_t file_length = std::get<uint64_t>(length);
    // The PSP takes 256 bytes, or 0x10 paragraphs, and the image follows directly: PSP 0x0100
    // gives image segment 0x0110.
    const auto image_segment = static_cast<uint16_t>(psp_segment + 0x10);

    // EXEPACK: the stub's header sits at the entry code segment's first byte, with its "RB"
    // signature at offset 16 (18-byte header) or 14 (older 16-byte header).
    const uint64_t exepack_offset =
        (static_cast<uint64_t>(header.initial_cs) + header.header_paragraphs) * 16;
    bool packed = false;
    // Summed in 64 bits without wrapping, so a CS such as 0xFFF0 points far past a small file.
    // That is no error; the program is simply loaded as a plain one.
    if (exepack_offset + EXEPACK_PROBE_LENGTH <= file_length) {
        std::array<uint8_t, EXEPACK_PROBE_LENGTH> probe{};
        if (auto read = source.read_exact(exepack_offset, probe); failed(read)) {
            return std::get<LoadError>(std::move(read));
        }
        auto word = [&](size_t at) {
            return static_cast<uint16_t>(probe[at] | (probe[at + 1] << 8));
        };
        // The signature alone decides. Once it matches, an unpacking error is final and the plain
        // path is not tried.
        packed = word(16) == EXEPACK_SIGNATURE || word(14) == EXEPACK_SIGNATURE;
    }

    auto loaded =
        packed ? load_exepack(source, file_length, header, exepack_offset, bus, image_segment)
               : load_plain(source, file_length, header, bus, image_segment);
    if (failed(loaded)) {
        return std::get<LoadError>(std::move(loaded));
    }
    const Entry entry = std::get<Entry>(loaded);
    build_psp(bus, psp_segment);

    // Wraps at 16 bits, which lets a program start below its image: CS 0xFFF0 with image segment
    // 0x0110 gives 0x0100, the PSP's own segment.
    cpu.cs = static_cast<uint16_t>(entry.cs + image_segment);
    cpu.ip = entry.ip;
    cpu.ss = static_cast<uint16_t>(entry.ss + image_segment);
    cpu.sp = entry.sp;
    cpu.ds = cpu.es = cpu.dx = psp_segment;
    cpu.ax = cpu.cx = cpu.bx = cpu.bp = cpu.si = cpu.di = 0;
    // The frame loop delivers timer ticks only while IF is set, so the program starts able to
    // receive them.
    cpu.flags.if_flag = true;
    return LoadInfo{psp_segment, image_segment, cpu.cs, cpu.ip, cpu.ss, cpu.sp};
}
