// The register record: the FLAGS word layout and where each register the decoder names lives.
#include "cpu/cpu_state.h"

#include <gtest/gtest.h>

// Checks the FLAGS word in both directions: packing a record, then unpacking a word and packing it
// again. 0x0FD7 is the nine flags (bits 0, 2, 4 and 6 to 11) plus bit 1, which reads as one even
// when the word loaded was 0.
TEST(Flags, WordLayoutKeepsOnlyTheNineFlags) {
    EXPECT_EQ(Flags{}.to_u16(), 0x0202) << "fresh record: IF and the always-one bit";
    const Flags all{true, true, true, true, true, true, true, true, true};
    EXPECT_EQ(all.to_u16(), 0x0FD7);
    EXPECT_EQ(Flags::from_u16(0xFFFF).to_u16(), 0x0FD7) << "bits 3, 5, 12-15 are not kept";
    EXPECT_EQ(Flags::from_u16(0x0000).to_u16(), 0x0002);

    struct BitCase {
        uint16_t word;
        bool Flags::*flag;
    };
    const BitCase bits[] = {{0x0001, &Flags::cf},      {0x0004, &Flags::pf}, {0x0010, &Flags::af},
                            {0x0040, &Flags::zf},      {0x0080, &Flags::sf}, {0x0100, &Flags::tf},
                            {0x0200, &Flags::if_flag}, {0x0400, &Flags::df}, {0x0800, &Flags::of}};
    // Each flag is loaded alone, so a swapped pair of bits fails here though the all-ones checks
    // above would still pass.
    for (const BitCase& bit : bits) {
        SCOPED_TRACE(bit.word);
        const Flags flags = Flags::from_u16(bit.word);
        EXPECT_TRUE(flags.*bit.flag);
        // Comparing the whole word also shows that no other flag came on: 0x0001 must return as
        // 0x0003, with IF clear despite its being set in a fresh record.
        EXPECT_EQ(flags.to_u16(), bit.word | 0x0002);
    }
}

// The decoder names registers by their slot; a slot must land on the field the rest of the
// program reads, the high half one byte into its word.
TEST(CpuState, RegisterSlotsLandOnTheirFields) {
    struct SlotCase {
        ZydisRegister reg;
        uint16_t CpuState::*field;
        uint16_t expected;  // what the slot reads when the field holds 0x1234
    };
    // clang-format off
    const SlotCase cases[] = {
        {ZYDIS_REGISTER_AL, &CpuState::ax, 0x34}, {ZYDIS_REGISTER_AH, &CpuState::ax, 0x12},
        {ZYDIS_REGISTER_CL, &CpuState::cx, 0x34}, {ZYDIS_REGISTER_CH, &CpuState::cx, 0x12},
        {ZYDIS_REGISTER_DL, &CpuState::dx, 0x34}, {ZYDIS_REGISTER_DH, &CpuState::dx, 0x12},
        {ZYDIS_REGISTER_BL, &CpuState::bx, 0x34}, {ZYDIS_REGISTER_BH, &CpuState::bx, 0x12},
        {ZYDIS_REGISTER_AX, &CpuState::ax, 0x1234}, {ZYDIS_REGISTER_CX, &CpuState::cx, 0x1234},
        {ZYDIS_REGISTER_DX, &CpuState::dx, 0x1234}, {ZYDIS_REGISTER_BX, &CpuState::bx, 0x1234},
        {ZYDIS_REGISTER_SP, &CpuState::sp, 0x1234}, {ZYDIS_REGISTER_BP, &CpuState::bp, 0x1234},
        {ZYDIS_REGISTER_SI, &CpuState::si, 0x1234}, {ZYDIS_REGISTER_DI, &CpuState::di, 0x1234},
        {ZYDIS_REGISTER_ES, &CpuState::es, 0x1234}, {ZYDIS_REGISTER_CS, &CpuState::cs, 0x1234},
        {ZYDIS_REGISTER_SS, &CpuState::ss, 0x1234}, {ZYDIS_REGISTER_DS, &CpuState::ds, 0x1234},
    };
    // clang-format on
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(ZydisRegisterGetString(c.reg));
        // A new record for each row, so that 0x1234 left in another field by an earlier row cannot
        // satisfy a later one.
        CpuState cpu;
        cpu.*c.field = 0x1234;
        const RegisterSlot slot = register_slot(c.reg);
        // The offset counts bytes from the start of the record. With the low byte stored first,
        // 0x1234 lies as 34 12, so AL reads 0x34 at the word's offset and AH reads 0x12 one byte
        // on.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&cpu) + slot.offset;
        const uint16_t read =
            slot.width == 8 ? bytes[0] : static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
        EXPECT_EQ(read, c.expected);
        // The expected value also gives the width: a byte half never exceeds 0xFF, while 0x1234
        // does.
        EXPECT_EQ(slot.width, c.expected > 0xFF ? 16 : 8);
    }
}

// Width 0 marks a register without a slot. EAX is among them although its low half, AX, has one.
TEST(CpuState, RegistersThe8086LacksHaveNoSlot) {
    for (ZydisRegister reg : {ZYDIS_REGISTER_FS, ZYDIS_REGISTER_GS, ZYDIS_REGISTER_EAX,
                              ZYDIS_REGISTER_CR0, ZYDIS_REGISTER_NONE}) {
        SCOPED_TRACE(reg);
        EXPECT_EQ(register_slot(reg).width, 0);
    }
}
