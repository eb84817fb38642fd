#include "dos/dos_environment.h"

DosEnvironment::DosEnvironment(std::filesystem::path base_dir) : base_dir(std::move(base_dir)) {}

// Placeholder until the DOS and BIOS services land: every interrupt is ignored.
void DosEnvironment::handle_interrupt(uint8_t, CpuState&, MemoryBus&) {}
