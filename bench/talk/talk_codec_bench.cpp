// Encode and decode of one 40 ms talk block (320 samples of a tone) per
// codec. The counter "talks_per_core" is how many talks one core could
// code in real time (both directions), 0.04 s divided by the time per block.
#include "media/talk_codec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void CodeBlocks(benchmark::State& state)
{
    const int type = int(state.range(0));
    auto encoder = DRSA_Media::CreateTalkCodec(type);
    auto decoder = DRSA_Media::CreateTalkCodec(type);
    std::vector<int16_t> pcm(320 * 25);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000));
    uint8_t coded[1024];
    int16_t out[514];
    size_t block = 0;
    for (auto _ : state) {
        int coded_length = 0, out_length = 0;
        encoder->Encode(pcm.data() + 320 * block, 640, coded, sizeof coded, &coded_length);
        decoder->Decode(coded, coded_length, out, sizeof out, &out_length);
        benchmark::DoNotOptimize(out[0]);
        block = (block + 1) % 25;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["talks_per_core"] =
        benchmark::Counter(double(state.iterations()) * 0.04, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(CodeBlocks)->Arg(DRSA_Media::kTalkCodecG711U)->Arg(DRSA_Media::kTalkCodecG726)->Arg(DRSA_Media::kTalkCodecImaAdpcm);
BENCHMARK_MAIN();
