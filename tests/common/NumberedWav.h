// Ten seconds of 44.1 kHz stereo 16-bit frames, each carrying its own number (low half left,
// high half right), so that a capture or a recording tells which media frame it heard.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kva_test {

constexpr uint32_t kNumberedFrames = 441000;
inline std::vector<uint8_t> NumberedWav() {
    const uint32_t frames = kNumberedFrames, bytes = frames * 4;
    std::vector<uint8_t> w(44 + bytes);
    const uint32_t head[] = {0x46464952, 36 + bytes, 0x45564157, 0x20746d66, 16, 0x00020001, 44100, 176400, 0x00100004, 0x61746164, bytes};
    memcpy(w.data(), head, sizeof head);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint16_t half[] = {uint16_t((i & 0xFFFF) ^ 0x8000), uint16_t((i >> 16) ^ 0x8000)};
        memcpy(&w[44 + i * 4], half, 4);
    }
    return w;
}
// The number of a played frame; silence gives one past every frame of the track.
inline int64_t FrameNumber(const float* f) {
    auto half = [](float v) { return int64_t(std::lround(v * 32768.0f)) + 32768; };
    return half(f[0]) | half(f[1]) << 16;
}

}  // namespace kva_test
