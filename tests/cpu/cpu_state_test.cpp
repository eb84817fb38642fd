// The register record: the FLAGS word layout and register access by decoder identity.
#include "cpu/cpu_state.h"

#include <gtest/gtest.h>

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
    for (const BitCase& bit : bits) {
        SCOPED_TRACE(bit.word);
        const Flags flags = Flags::from_u16(bit.word);
        EXPECT_TRUE(flags.*bit.flag);
        EXPECT_EQ(flags.to_u16(), bit.word | 0x0002);
    }
}

TEST(CpuState, ByteRegistersAreHalvesOfTheWordRegisters) {
    CpuState cpu;
    write_register(cpu, ZYDIS_REGISTER_AX, 0x1234);
    EXPECT_EQ(read_register(cpu, ZYDIS_REGISTER_AL), 0x34);
    EXPECT_EQ(read_register(cpu, ZYDIS_REGISTER_AH), 0x12);
    write_register(cpu, ZYDIS_REGISTER_AH, 0x00FF);
    EXPECT_EQ(cpu.ax, 0xFF34) << "AH write leaves AL";
    write_register(cpu, ZYDIS_REGISTER_BL, 0xABCD);
    EXPECT_EQ(cpu.bx, 0x00CD) << "only the low byte of the value goes to BL";
    write_register(cpu, ZYDIS_REGISTER_DH, 0x77);
    EXPECT_EQ(cpu.dx, 0x7700);
    write_register(cpu, ZYDIS_REGISTER_DS, 0x2000);
    write_register(cpu, ZYDIS_REGISTER_SP, 0xFFFE);
    EXPECT_EQ(cpu.ds, 0x2000);
    EXPECT_EQ(cpu.sp, 0xFFFE);
    EXPECT_EQ(register_width(ZYDIS_REGISTER_CH), 8);
    EXPECT_EQ(register_width(ZYDIS_REGISTER_ES), 16);
}

TEST(CpuState, RegistersThe8086LacksReadZeroAndIgnoreWrites) {
    CpuState cpu;
    cpu.ax = 0x1111;
    for (ZydisRegister reg : {ZYDIS_REGISTER_FS, ZYDIS_REGISTER_GS, ZYDIS_REGISTER_EAX,
                              ZYDIS_REGISTER_CR0, ZYDIS_REGISTER_NONE}) {
        write_register(cpu, reg, 0xFFFF);
        EXPECT_EQ(read_register(cpu, reg), 0);
        EXPECT_EQ(register_width(reg), 0);
    }
    EXPECT_EQ(cpu.ax, 0x1111);
}
