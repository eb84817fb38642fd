#include "bus/memory_bus.h"

// Placeholder until frame capture and motion estimation land.
void MemoryBus::on_engine_frame_boundary() {
    if (!vram_dirty) {
        return;
    }
    vram_dirty = false;
    last_boundary = clock->now();
}

bool MemoryBus::toggle_smooth_mode() {
    smooth_mode = !smooth_mode;
    return smooth_mode;
}
