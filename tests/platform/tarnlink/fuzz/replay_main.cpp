// Replays every file of the seed corpus through the fuzz target (the
// build without libFuzzer). Usage: wire_fuzz_replay [corpus-dir]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    const std::filesystem::path dir = argc > 1 ? argv[1] : WIRE_FUZZ_CORPUS;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++n;
    }
    std::printf("wire_fuzz_replay: %d inputs replayed from %s\n", n, dir.c_str());
    return n > 0 ? 0 : 1;
}
