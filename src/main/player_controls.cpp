#include "main/player_controls.h"

#include "bus/memory_bus.h"

#include <algorithm>
#include <string>

namespace {
bool is_runner_key(Key key) {
    return key == Key::F11;
}

void remove_runner_keys(std::vector<Key>& keys) {
    keys.erase(std::remove_if(keys.begin(), keys.end(), is_runner_key), keys.end());
}
}  // namespace

void PlayerControls::apply(KeyEvents& events, MemoryBus& bus, Display& display) {
    for (const Key key : events.pressed) {
        if (key == Key::F11) {
            shape = shape == PictureShape::Tv4x3 ? PictureShape::SquarePixels : PictureShape::Tv4x3;
            display.set_picture_shape(shape);
            bus.tag.show(std::string(picture_shape_tag(shape)));
        }
    }
    remove_runner_keys(events.pressed);
    remove_runner_keys(events.released);
}
