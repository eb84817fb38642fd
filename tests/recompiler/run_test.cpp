// Where a run stops with a timer tick owed: the first instruction always runs; after it, the run
// stops before any instruction that would find IF set, so that the tick is delivered there. IF
// changes only by STI, CLI, POPF and IRET, which the run watches; without a tick owed IF never
// stops it.
#include "recompiler/rig.h"

#include <gtest/gtest.h>

TEST(Run, StopsForAnOwedTickWhereIfIsFirstFoundSet) {
    struct TickCase {
        const char* why;
        std::vector<uint8_t> code;
        bool if_flag;
        bool tick_due;
        uint32_t max_steps;
        uint32_t executed;
        uint16_t ip;  // where the tick would be taken
    };
    const TickCase cases[] = {
        {"IF set: the first instruction only", {0x90, 0x90, 0x90}, true, true, 3, 1, 0x0101},
        {"no tick owed: IF does not stop the run", {0x90, 0x90, 0x90}, true, false, 3, 3, 0x0103},
        {"the first clears IF: the run goes on until STI",
         {0xFA, 0x90, 0x90, 0xFB, 0x90},
         true,
         true,
         5,
         4,
         0x0104},  // cli; nop; nop; sti; nop
        {"IF clear: STI stops the run after it", {0x90, 0xFB, 0x90}, false, true, 3, 2, 0x0102},
        {"IF clear and nothing sets it: the run goes to its limit",
         {0x90, 0x90, 0x90, 0x90},
         false,
         true,
         4,
         4,
         0x0104},
        {"IF clear: POPF that sets IF stops the run after it",
         {0xB8, 0x02, 0x02, 0x50, 0x9D, 0x90},
         false,
         true,
         4,
         3,
         0x0105},  // mov; push; popf
        {"IF clear: POPF that leaves IF clear does not",
         {0x31, 0xC0, 0x50, 0x9D, 0x90, 0x90},
         false,
         true,
         5,
         5,
         0x0106},  // xor; push; popf
        {"IF clear: IRET that restores IF stops the run at its target",
         {0xB8, 0x02, 0x02, 0x50, 0x0E, 0xB8, 0x0B, 0x01, 0x50, 0xCF, 0x90, 0x90},
         false,
         true,
         8,
         6,
         0x010B},  // mov ax, 0x0202; push ax; push cs; mov ax, 0x010B; push ax; iret
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.why);
        Rig rig;
        rig.load(c.code);
        rig.cpu.flags.if_flag = c.if_flag;
        RunRequest request;
        request.max_steps = c.max_steps;
        request.tick_due = c.tick_due;
        EXPECT_EQ(rig.recompiler.run(rig.cpu, rig.bus, rig.dos, request).executed, c.executed);
        EXPECT_EQ(rig.cpu.ip, c.ip);
    }
}
