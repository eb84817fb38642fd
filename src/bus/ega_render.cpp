#include "bus/memory_bus.h"

#include <algorithm>

// Placeholder until the picture conversion lands: shows the latest captured frame.
void MemoryBus::render_ega_to_rgb(uint32_t* output) {
    std::copy(cur_frame.begin(), cur_frame.end(), output);
}
