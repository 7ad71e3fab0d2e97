// Converts one audio file to 16 kHz mono float the way the library's whole-file
// conversion does and writes the samples raw (little-endian float) to a file, so the
// conversion can be timed as a whole process beside ffmpeg doing the same job.
// Usage: SonaveraConvertFile INPUT OUTPUT

#include "Sonavera/Shared/AudioConverter.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        const std::vector<float> samples = sonavera::AudioConverter().resampleAudioFile(argv[1]);
        std::FILE* out = std::fopen(argv[2], "wb");
        if (out == nullptr) throw std::runtime_error("cannot open the output");
        const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), out) == samples.size();
        if (std::fclose(out) != 0 || !written) throw std::runtime_error("cannot write the output");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
