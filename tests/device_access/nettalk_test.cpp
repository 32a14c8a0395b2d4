// The talk manager over a scripted adapter: how received blocks are cut
// into codec pieces for the output, an output that does not keep up, a
// delivery that cannot start, and late blocks after a disconnect.
#include "application/service.h"
#include "fake_protocol.h"
#include "media/nettalk.h"
#include "talk_audio_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <vector>

namespace {

using DRSA_ApplicationLayer::CDeviceAccessService;
using omnivane_test::FakeProtocol;

// The media layer's part in talks: a talk's session closes with its handle.
class TalkLayer : public DRSA_ApplicationLayer::CNoMediaLayer {
public:
    // Not owned; SetUp fills it in before the service is given this layer.
    DRSA_Media::CNettalkMan* talk = nullptr;
    void TalkClosed(int handle) override { talk->CloseTalkSession(handle); }
};

// Wires a real service and talk manager to a fake adapter and a test audio backend. A test opens a
// talk through Connect, feeds blocks in through the fake under the talk's id, and reads from the
// backend what reached the output.
class NettalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        devices = std::make_shared<audio::TestBackend>();
        devices->tone_hz = 0;  // no microphone: blocks come from the test only
        audio::SetBackend(devices);
        auto adapter = std::make_unique<FakeProtocol>();
        // The raw pointer is taken before the adapter is moved into the service, and the tests go
        // on scripting the fake through it.
        fake = adapter.get();
        ASSERT_EQ(service.SetProtocolAdapter(DRSA_PROTOCOL_K2V, std::move(adapter)), 0);
        layer.talk = &talk;
        ASSERT_EQ(service.SetMediaLayer(&layer), 0);
        ASSERT_EQ(service.SetRuntimeLibraries(nullptr), 0);
        ASSERT_EQ(service.StartUp(), 0);
        DeviceLoginInfo info{};
        std::snprintf(info.address, sizeof info.address, "192.0.2.10");
        info.port = 6060;
        info.protocol_kind = DRSA_PROTOCOL_K2V;
        ASSERT_EQ(service.UserLogin(&login, &info), 0);
    }
    void TearDown() override
    {
        // The service goes down first, while the talk manager and the layer still exist to handle
        // the talks it closes.
        service.CleanUp();
        talk.CleanUp();
        // The backend is global, so it is reset for whatever runs next.
        audio::SetBackend(nullptr);
    }
    // A talk and the adapter's id for it.
    int Connect(int audio_type, int* protocol_id)
    {
        VoiceTalkRequest request{};
        request.audio_type = audio_type;
        int handle = -1;
        EXPECT_EQ(talk.Connect(&handle, login, &request), 0);
        *protocol_id = fake->LastLoginId();
        return handle;
    }

    std::shared_ptr<audio::TestBackend> devices;
    CDeviceAccessService service;
    TalkLayer layer;
    // Built from service, so it must stay declared after it; it is then also destroyed before it.
    DRSA_Media::CNettalkMan talk{service};
    FakeProtocol* fake = nullptr;
    int login = -1;
};

TEST_F(NettalkTest, ReceivedBlocksArePlayedInCodecPieces)
{
    struct Case {
        const char* name;
        int audio_type;
        size_t bytes;
        // G.726 has 3 bits a sample here: 120 bytes give 320 samples and the 10 left over give 26.
        // An IMA piece of 164 bytes is a 4-byte header and 160 bytes of two samples each, so 320;
        // the 6 bytes left of 170 give 4. G.711 has one sample a byte, and 1200 is 514 + 514 +
        // 172.
        std::vector<size_t> writes;  // samples of each write to the output
    } cases[] = {
        {"G.726 block of 240 bytes", 1, 240, {320, 320}},
        {"G.726 block of 130 bytes: a short last piece", 1, 130, {320, 26}},
        {"G.711 block of 320 bytes", 2, 320, {320}},
        {"G.711 block of 1200 bytes: pieces the decode buffer holds", 2, 1200, {514, 514, 172}},
        {"IMA ADPCM block of 328 bytes", 5, 328, {320, 320}},
        {"IMA ADPCM block of 168 bytes: 4 bytes with the header alone dropped", 5, 168, {320}},
        {"IMA ADPCM block of 170 bytes", 5, 170, {320, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int id = -1;
        const int handle = Connect(c.audio_type, &id);
        // The newest output belongs to the talk just opened. The shared pointer keeps it readable
        // after the disconnect.
        auto output = devices->Outputs().back();
        std::vector<uint8_t> data(c.bytes, 0x55);
        // Steps from piece to piece and writes a header wherever four bytes are left, so the
        // 168-byte block gets one at 164 with nothing behind it.
        for (size_t at = 0; at + 4 <= data.size(); at += 164) {
            // IMA blocks need a sane header: first sample 0, step index 8.
            if (c.audio_type == 5) {
                data[at] = data[at + 1] = 0;
                data[at + 2] = 8;
                data[at + 3] = 0;
            }
        }
        const VoiceBlock block{data.data(), uint32_t(data.size()), 2};
        ASSERT_EQ(fake->FireVoice(id, &block), 1);
        {
            std::lock_guard<std::mutex> lock(output->mu);
            // The output keeps a count of writes and the samples together, so the split is checked
            // by number of pieces and by their total.
            EXPECT_EQ(output->writes, c.writes.size());
            EXPECT_EQ(output->samples.size(), std::accumulate(c.writes.begin(), c.writes.end(), size_t(0)));
        }
        EXPECT_EQ(talk.Disconnect(handle), 0);
        EXPECT_TRUE(output->closed);
    }
}

TEST_F(NettalkTest, AnOutputThatDoesNotKeepUpHoldsElevenBlocks)
{
    // Nothing leaves the output, so of the 15 blocks sent 11 stay queued, which is 3520 samples,
    // and 4 are dropped.
    devices->playback_drains = false;
    int id = -1;
    const int handle = Connect(2, &id);
    auto output = devices->Outputs().back();
    std::vector<uint8_t> data(320, 0xFF);
    const VoiceBlock block{data.data(), uint32_t(data.size()), 2};
    for (int i = 0; i < 15; ++i)
        fake->FireVoice(id, &block);
    {
        std::lock_guard<std::mutex> lock(output->mu);
        EXPECT_EQ(output->samples.size(), 11u * 320);
        EXPECT_EQ(output->dropped, 4u);
    }
    talk.Disconnect(handle);
}

TEST_F(NettalkTest, ADeliveryThatCannotStartLeavesNothingBehind)
{
    // The talk itself opens and the step that starts its delivery fails, so Connect has something
    // to undo.
    fake->Script("VoiceStreamControl", 10241);
    VoiceTalkRequest request{};
    request.audio_type = 2;
    // Starts at 9 so that the check for -1 proves Connect wrote to it.
    int handle = 9;
    EXPECT_EQ(talk.Connect(&handle, login, &request), DRSA_FAILED);
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(fake->Count("VoiceStreamDisconnect"), 1);
    EXPECT_EQ(talk.OpenSessions(), 0);
    // The backend is new for this test, so an empty list means that no output was opened at any
    // point.
    EXPECT_TRUE(devices->Outputs().empty());
}

TEST_F(NettalkTest, ALateBlockAfterTheDisconnectReachesNothing)
{
    fake->keep_callbacks_after_close = true;  // a library that delivers late
    int id = -1;
    const int handle = Connect(2, &id);
    auto output = devices->Outputs().back();
    std::vector<uint8_t> data(320, 0xFF);
    const VoiceBlock block{data.data(), uint32_t(data.size()), 2};
    fake->FireVoice(id, &block);
    ASSERT_EQ(talk.Disconnect(handle), 0);
    // The fake still holds the callback of the closed talk. The write count must stay at the one
    // made before the disconnect.
    fake->FireVoice(id, &block);
    EXPECT_EQ(talk.OpenSessions(), 0);
    std::lock_guard<std::mutex> lock(output->mu);
    EXPECT_EQ(output->writes, 1u);
}

}  // namespace
