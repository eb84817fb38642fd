// Blocks of straight-line code run exactly as one kept instruction at a time, and as decoding
// every step: whatever writes over code (an instruction of the running block, a DOS service, the
// loader) is run as it now stands at the next instruction, and a run cut anywhere inside a block
// stops in the same state.
#include "cpu/cpu_state.h"
#include "loader/mz_loader.h"
#include "recompiler/rig.h"
#include "support/mz_builder.h"

#include <gtest/gtest.h>
#include <utility>

namespace {
enum class Fetch { Decoded, Kept, Blocks };  // decode every step; the decode cache; its blocks

const char* name_of(Fetch fetch) {
    switch (fetch) {
    case Fetch::Decoded: return "decoding every step";
    case Fetch::Kept: return "one kept instruction at a time";
    case Fetch::Blocks: return "blocks";
    }
    return "";
}

constexpr Fetch ALL_FETCHES[] = {Fetch::Decoded, Fetch::Kept, Fetch::Blocks};

void use(Rig& rig, Fetch fetch) {
    rig.recompiler.use_decode_cache = fetch != Fetch::Decoded;
    rig.recompiler.use_blocks = fetch == Fetch::Blocks;
}

uint32_t run(Rig& rig, uint32_t steps) {
    RunRequest request;
    request.max_steps = steps;
    testing::internal::CaptureStdout();  // the services' own lines
    const uint32_t executed = rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed;
    testing::internal::GetCapturedStdout();
    return executed;
}

struct RewriteCase {
    const char* why;
    uint16_t ip;
    std::vector<uint8_t> code;  // at 1010:ip
    uint32_t steps;             // in one run
    uint16_t expected_dx, expected_cx;
};

// Each program runs code that is rewritten after it was decoded as part of a block (the last one
// only overwrites flags); DX and CX tell which bytes ran.
const RewriteCase REWRITE_CASES[] = {
    {"a store into the next instruction of the running block",
     0x0100,
     {
         0x2E, 0xC6, 0x06, 0x08, 0x01, 0x10,  // mov byte [cs:0x0108], 0x10
         0x83, 0xC2, 0x01,                    // add dx, 1: its immediate is at 0108
     },
     2,
     0x10,
     0},
    {"a store further into the running block",
     0x0100,
     {
         0x2E, 0xC6, 0x06, 0x0A, 0x01, 0x10,  // mov byte [cs:0x010A], 0x10
         0x42,                                // inc dx
         0x42,                                // inc dx
         0x83, 0xC2, 0x01,                    // add dx, 1: its immediate is at 010A
     },
     4,
     0x12,
     0},
    {"a word store turning the next two instructions into others of another length",
     0x0100,
     {
         0x2E, 0xC7, 0x06, 0x07, 0x01, 0x41, 0x41,  // mov word [cs:0x0107], 0x4141: inc cx x2
         0x83, 0xC2, 0x05,                          // add dx, 5
         0x42,                                      // inc dx
     },
     4,
     0,
     2},  // the bytes at 0107 now read inc cx; inc cx; 05 42 ... (add ax, imm16) never reached
    {"the running block's own first instruction, met again by the loop",
     0x0100,
     {
         0xBD, 0x02, 0x00,                    // mov bp, 2
         0x83, 0xC2, 0x01,                    // add dx, 1 (immediate at 0105)
         0x2E, 0xC6, 0x06, 0x05, 0x01, 0x20,  // mov byte [cs:0x0105], 0x20
         0x4D,                                // dec bp
         0x75, 0xF4,                          // jnz 0x0103
     },
     1 + 2 * 4,
     0x21,
     0},
    {"a PUSH onto a stack that lies over the next instruction",
     0x0100,
     {
         0x8C, 0xC8,        // mov ax, cs
         0x8E, 0xD0,        // mov ss, ax
         0xBC, 0x0E, 0x01,  // mov sp, 0x010E
         0xB8, 0x41, 0x41,  // mov ax, 0x4141
         0x50,              // push ax: over 010C-010D
         0x90,              // nop
         0x90, 0x90,        // nop; nop -> inc cx; inc cx
     },
     8,
     0,
     2},
    {"a store between a flag result and the instruction that would overwrite it, now gone",
     0x0100,
     {
         0x83, 0xE8, 0x01,                          // sub ax, 1: 0 - 1 sets CF, SF, PF
         0x2E, 0xC7, 0x06, 0x0A, 0x01, 0x90, 0x90,  // mov word [cs:0x010A], 0x9090
         0x29, 0xC9,                                // sub cx, cx -> nop; nop
         0x9C,                                      // pushf
         0x5A,                                      // pop dx
     },
     6,
     0x0287,  // CF PF SF IF and the always-set bit: the first SUB's flags
     0},
    {"flag results each overwritten by the next, read only at the end",
     0x0100,
     {
         0xB8, 0xFF, 0x7F,        // mov ax, 0x7FFF
         0x01, 0xC0,              // add ax, ax
         0x31, 0xC2,              // xor dx, ax
         0xD1, 0xE0,              // shl ax, 1
         0x29, 0xC6,              // sub si, ax
         0x81, 0xE2, 0xF0, 0x0F,  // and dx, 0x0FF0
         0x39, 0xD0,              // cmp ax, dx: 0xFFFC - 0x0FF0
         0x9C,                    // pushf
         0x59,                    // pop cx
     },
     9,
     0x0FF0,
     0x0286},  // PF SF IF and the always-set bit: the CMP's flags
};

TEST(Blocks, CodeRewrittenInsideARunRunsAsItStands) {
    for (const RewriteCase& c : REWRITE_CASES) {
        SCOPED_TRACE(c.why);
        for (const Fetch fetch : ALL_FETCHES) {
            SCOPED_TRACE(name_of(fetch));
            Rig rig;
            use(rig, fetch);
            rig.cpu.ip = c.ip;
            rig.load(c.code);
            EXPECT_EQ(run(rig, c.steps), c.steps);
            EXPECT_EQ(rig.cpu.dx, c.expected_dx);
            EXPECT_EQ(rig.cpu.cx, c.expected_cx);
        }
    }
}

// A run cut at every count inside the programs ends in the state of the same count run one
// instruction at a time, and runs on from there alike.
TEST(Blocks, ARunCutInsideABlockStopsWhereSteppingStops) {
    for (const RewriteCase& c : REWRITE_CASES) {
        SCOPED_TRACE(c.why);
        for (uint32_t cut = 1; cut < c.steps; ++cut) {
            SCOPED_TRACE(cut);
            Rig stepped;
            use(stepped, Fetch::Decoded);
            Rig blocks;
            use(blocks, Fetch::Blocks);
            for (Rig* rig : {&stepped, &blocks}) {
                rig->cpu.ip = c.ip;
                rig->load(c.code);
            }
            for (uint32_t i = 0; i < cut; ++i) {
                ASSERT_TRUE(stepped.step());
            }
            ASSERT_EQ(run(blocks, cut), cut);
            EXPECT_EQ(blocks.cpu, stepped.cpu);
            EXPECT_TRUE(std::as_const(blocks.bus.memory) == std::as_const(stepped.bus.memory));
            ASSERT_EQ(run(blocks, c.steps - cut), c.steps - cut);
            EXPECT_EQ(blocks.cpu.dx, c.expected_dx);
            EXPECT_EQ(blocks.cpu.cx, c.expected_cx);
        }
    }
}

TEST(Blocks, ADosServiceWritingTheBlockAfterItsIntIsSeen) {
    // INT 21h AH=25h stores DS:DX as vector 41h at 0000:0104, right behind the INT: the first
    // pass stores NOPs, which run as one block with the rest of the loop, the second INC CXs.
    for (const Fetch fetch : ALL_FETCHES) {
        SCOPED_TRACE(name_of(fetch));
        Rig rig;
        use(rig, fetch);
        rig.cpu.cs = 0x0000;
        rig.cpu.ip = 0x00F6;
        rig.cpu.ds = 0x9090;  // the vector's segment: two more NOPs
        rig.load({
            0xBD, 0x02, 0x00,        // 00F6 mov bp, 2
            0xBA, 0x90, 0x90,        // 00F9 mov dx, 0x9090
            0xB8, 0x41, 0x25,        // 00FC mov ax, 0x2541
            0x90, 0x90, 0x90,        // 00FF nop x3
            0xCD, 0x21,              // 0102 int 0x21
            0x90, 0x90, 0x90, 0x90,  // 0104 the vector: NOPs, then inc cx; inc cx; nop; nop
            0xBA, 0x41, 0x41,        // 0108 mov dx, 0x4141
            0x4D,                    // 010B dec bp
            0x75, 0xEE,              // 010C jnz 0x00FC
        });
        const uint32_t steps = 2 + 2 * 12;
        EXPECT_EQ(run(rig, steps), steps);
        EXPECT_EQ(rig.cpu.ip, 0x010E);
        EXPECT_EQ(rig.cpu.cx, 2) << "the second pass ran the rewritten vector";
    }
}

TEST(Blocks, AProgramLoadedOverRunCodeRunsAsLoaded) {
    // Code run (and kept) where the loader then puts another program's image.
    for (const Fetch fetch : ALL_FETCHES) {
        SCOPED_TRACE(name_of(fetch));
        Rig rig;
        use(rig, fetch);
        MzFile first;
        first.image = {0x41, 0x41, 0x41, 0x41};  // inc cx x4
        MzFile second;
        second.image = {0x42, 0x42, 0x42, 0x42};  // inc dx x4
        for (const MzFile* file : {&first, &second}) {
            const std::vector<uint8_t> bytes = file->bytes();
            MemorySource source(bytes);
            ASSERT_TRUE(std::holds_alternative<LoadInfo>(
                load_mz_from(source, rig.bus, rig.cpu, PSP_SEGMENT)));
            const CpuState loaded = rig.cpu;
            EXPECT_EQ(run(rig, 4), 4u);
            if (file == &second) {
                EXPECT_EQ(rig.cpu.dx, loaded.dx + 4) << "the loaded INC DXs ran";
                EXPECT_EQ(rig.cpu.cx, loaded.cx);
            }
        }
    }
}

TEST(Blocks, TurnedOffByTheSeamTheRunKeepsNoBlock) {
    Rig rig;
    use(rig, Fetch::Kept);
    rig.load({0x40, 0x40, 0x40});  // inc ax x3
    EXPECT_EQ(run(rig, 3), 3u);
    const uint32_t address = linear_address(rig.cpu.cs, 0x0100);
    EXPECT_NE(rig.recompiler.decode_cache.block_for(address).key,
              DecodeCache::key(rig.cpu.cs, 0x0100));
    use(rig, Fetch::Blocks);
    rig.cpu.ip = 0x0100;
    EXPECT_EQ(run(rig, 3), 3u);
    const CodeBlock& block = rig.recompiler.decode_cache.block_for(address);
    EXPECT_EQ(block.key, DecodeCache::key(rig.cpu.cs, 0x0100));
    EXPECT_GE(block.count, 3u) << "three straight-line instructions are one block";
}
}  // namespace
