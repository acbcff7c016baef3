#include "audio/sound_server.h"

namespace kolmir::audio {

const SoundServerOutput* SoundServerState::output_named(const std::string& name) const {
    for (const auto& o : outputs) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

const SoundServerInput* SoundServerState::input_named(const std::string& name) const {
    for (const auto& i : inputs) {
        if (i.name == name)
            return &i;
    }
    return nullptr;
}

}  // namespace kolmir::audio
