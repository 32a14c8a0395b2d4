// Encoder configuration of the ONVIF client library against the simulated
// device: the frame-rate, bit-rate, resolution and codec writers and
// readers, encoder options and codecs, and key-frame requests, each in the
// media or media2 form by what the device offers, for each stream's
// profile; the requests as the device received them, and every request and
// answer checked by xmllint and the namespace table.
#include "device_table.h"
#include "ipc_onvif.h"
#include "netclient_support.h"
#include "soap_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using devsim::OnvifFaultKind;
using nctest::StatusLog;

namespace {

// Holds the simulated device and logs in to it. The device belongs to the fixture and outlives the
// test body, so a session must be logged out before a second Start replaces device_ and destroys
// the old one.
class NetclientEncoder : public ::testing::Test {
protected:
    // The derived fixture inherits this, and the test framework runs it once per suite, so the
    // library is started for NetclientEncoder and again for NetclientEncoderOps.
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    // Runs before the fixture's members are destroyed, so the sessions end while device_ still
    // exists to answer them.
    void TearDown() override { nctest::LogoutAll(); }

    // log: a fresh one per login, so that READY is this login's.
    int Start(devsim::OnvifOptions options, StatusLog* log)
    {
        // options is moved from here, which is why the login below takes the address from
        // device_->options() and the port from the running device.
        device_ = soaptest::StartDevice(std::move(options));
        int slot = -1;
        // EXPECT and not ASSERT: the fatal form returns without a value and cannot be used in a
        // function that returns int. After a failed login the caller still gets whatever slot
        // holds, -1 if nothing was written.
        EXPECT_EQ(netclient_login(&slot, device_->options().address.c_str(), device_->port(), soaptest::kUser,
                                  soaptest::kPassword, NETCLIENT_KIND_ONVIF, &StatusLog::Callback, log, 0),
                  NETCLIENT_OK);
        // Callers clear the request log right after this and compare what follows, so the login
        // has to have reported READY first.
        EXPECT_TRUE(log->WaitFor(NETCLIENT_STATUS_READY));
        return slot;
    }

    // The SetSynchronizationPoint requests as "<path> <body has token>".
    std::vector<std::string> KeyFrameRequests() const
    {
        // Keeps the order in which the device received the requests, which the test compares
        // exactly. A refused one reads "/onvif/media_service Profile_1 refused".
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests()) {
            if (e.operation != "SetSynchronizationPoint")
                continue;
            // Stays "?" when neither known token is in the body, so a request for a wrong or
            // missing profile shows up in the comparison instead of being dropped.
            std::string token = "?";
            // The token is looked for between ">" and "<", so it must be the whole text of an
            // element: Profile_1 is not found inside Profile_10, and the element's name and prefix
            // do not matter.
            for (const char* t : {"Profile_1", "Profile_2"})
                if (e.body.find(std::string(">") + t + "<") != std::string::npos)
                    token = t;
            out.push_back(e.path + " " + token + (e.status == 200 ? "" : " refused"));
        }
        return out;
    }

    std::unique_ptr<devsim::OnvifDevice> device_;
};

using Lines = std::vector<std::string>;

// Four calls must leave exactly three requests: stream 1, stream 0, nothing for stream 2, then
// stream 1 again as refused. The whole list is compared, so an extra or misdirected request fails
// too.
TEST_F(NetclientEncoder, KeyFramesAreAskedForTheStreamsProfileInTheFormTheDeviceOffers)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(2);
        o.media2 = media2;
        StatusLog log;
        const int slot = Start(o, &log);
        const std::string path = media2 ? "/onvif/media2_service" : "/onvif/media_service";
        device_->ClearRequests();

        // Stream 1 is the first profile (main stream), stream 0 the second.
        EXPECT_EQ(netclient_forcekeyframe(slot, 1), NETCLIENT_OK);
        EXPECT_EQ(netclient_forcekeyframe(slot, 0), NETCLIENT_OK);
        EXPECT_EQ(netclient_forcekeyframe(slot, 2), NETCLIENT_OK);  // no such stream: nothing sent
        // A refusal still answers 0: callers carry on without the key frame.
        device_->SetFault("SetSynchronizationPoint", {OnvifFaultKind::Receiver, 0, 1});
        EXPECT_EQ(netclient_forcekeyframe(slot, 1), NETCLIENT_OK);
        // Read before the logout, so that the list holds what the key-frame calls sent and nothing
        // from the session's end.
        EXPECT_EQ(KeyFrameRequests(),
                  (Lines{path + " Profile_1", path + " Profile_2", path + " Profile_1 refused"}));
        EXPECT_EQ(soaptest::WireProblems(device_->Requests()), "");
        // The session holds the address of log, which ends with this pass, and the next Start
        // destroys this device. Logging out here comes before both.
        nctest::LogoutAll();
    }
}

// Uses the base fixture because no login is made: device_ stays null, and the derived fixture's
// TearDown would dereference it.
TEST_F(NetclientEncoder, AnUnusedSlotIsRefused)
{
    EXPECT_NE(netclient_forcekeyframe(63, 0), NETCLIENT_OK);
    EXPECT_NE(netclient_forcekeyframe(-1, 0), NETCLIENT_OK);
}

// The SetVideoEncoderConfiguration requests the device received since the
// last ClearRequests, with the path they went to.
struct SetRequest {
    // Copies, so a SetRequest stays usable after the device's log is cleared or the device is
    // replaced.
    std::string path, body;
    // Looks for the end of the start tag, the value and the next "<". Has("Width", "1280") finds
    // "Width>1280<" under any namespace prefix, and a limit of "25" does not match 250. The name
    // is matched by its ending only, and a start tag with attributes would not match.
    bool Has(const std::string& element, const std::string& value) const
    {
        return body.find(element + ">" + value + "<") != std::string::npos;
    }
};

// Adds a login that tests can repeat in media or media2 form, and views of the request log. Every
// test on it must call Login, because TearDown reads device_ without a null check.
class NetclientEncoderOps : public NetclientEncoder {
protected:
    // In order of arrival and whatever the device answered: a refused write is listed like an
    // accepted one.
    std::vector<SetRequest> Sets() const
    {
        std::vector<SetRequest> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            if (e.operation == "SetVideoEncoderConfiguration")
                out.push_back({e.path, e.body});
        return out;
    }
    // Lists every request, not just the writes, so that comparing it with an exact list also
    // proves that nothing else was sent.
    std::vector<std::string> Operations() const
    {
        std::vector<std::string> out;
        for (const devsim::OnvifRequestLog& e : device_->Requests())
            out.push_back(e.operation + (e.status == 200 ? "" : " refused"));
        return out;
    }
    // Copies the record while holding the slot's mutex; the copy is made before the lock is
    // released, so the caller can read it freely. The slot must be logged in, as device is
    // dereferenced unchecked.
    onvif::OnvifStreamRecord Record(int slot, int stream) const
    {
        std::lock_guard<std::recursive_mutex> hold(onvif::SlotAt(slot)->mu);
        return onvif::SlotAt(slot)->device->stream(stream)->record;
    }
    // The codec exports take the slot as a void* whose value is the slot number itself; it points
    // at nothing and must not be dereferenced.
    static void* Pointer(int slot) { return reinterpret_cast<void*>(intptr_t(slot)); }
    // The media2 argument overrides o.media2, and an empty profile list becomes two profiles, so
    // that streams 1 and 0 both have one. Log out before calling it again: it replaces both the
    // log and the device of the previous session.
    void Login(bool media2, devsim::OnvifOptions o = {})
    {
        if (o.profiles.empty())
            o.profiles = devsim::OnvifProfiles(2);
        o.media2 = media2;
        log_ = std::make_unique<StatusLog>();  // READY of this login
        slot_ = Start(std::move(o), log_.get());
        // Drops the connect's own requests, so that Sets, Operations and the counts in the tests
        // start at the first call made after the login.
        device_->ClearRequests();
    }
    // Checks the wire before logging out. It covers what the current device has logged since the
    // last ClearRequests; a test that logs in again or clears the log leaves only the later
    // requests to this check.
    void TearDown() override
    {
        EXPECT_EQ(soaptest::WireProblems(device_->Requests()), "");
        NetclientEncoder::TearDown();
    }
    // The login is given this object's address for its status callback, so it must live until the
    // logout. Being a member, it does even when an ASSERT leaves the test early.
    std::unique_ptr<StatusLog> log_;
    int slot_ = -1;
};

// Separates the value kept in the stream's record, held within 1 to 30, from the one sent to the
// device: 60 is stored as 30 but goes out as 60, and 0 is stored as 1.
TEST_F(NetclientEncoderOps, SetfpsOnMediaStoresThirtyAndAsksForEveryFrameAtTheGivenLimit)
{
    Login(false);
    EXPECT_EQ(netclient_setfps(slot_, 60, 1), NETCLIENT_OK);
    EXPECT_EQ(Record(slot_, 1).requested_fps, 30);
    // Taken before the later calls, so it holds the first write alone.
    const std::vector<SetRequest> sets = Sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].path, "/onvif/media_service");
    EXPECT_NE(sets[0].body.find("token=\"VideoEncoder_1\""), std::string::npos);
    EXPECT_TRUE(sets[0].Has("FrameRateLimit", "60"));
    EXPECT_TRUE(sets[0].Has("EncodingInterval", "1"));
    EXPECT_TRUE(sets[0].Has("ForcePersistence", "true"));
    EXPECT_TRUE(sets[0].Has("BitrateLimit", "4096"));  // the rest as read

    EXPECT_EQ(netclient_setfps(slot_, 0, 0), NETCLIENT_OK);
    EXPECT_EQ(Record(slot_, 0).requested_fps, 1);
    // There is no stream 2, so the call fails, whereas netclient_forcekeyframe answers
    // NETCLIENT_OK for the same stream number.
    EXPECT_EQ(netclient_setfps(slot_, 10, 2), NETCLIENT_FAILED);
    device_->SetFault("SetVideoEncoderConfiguration", {OnvifFaultKind::Receiver, 0, -1});
    EXPECT_EQ(netclient_setfps(slot_, 12, 1), NETCLIENT_FAILED);
    EXPECT_EQ(Record(slot_, 1).requested_fps, 12);  // stored before the request
}

// Runs the same two writes in both forms. In the media form setcodec sends resolution, rate, bit
// rate and GOV length together; in the media2 form it changes the resolution only.
TEST_F(NetclientEncoderOps, WritersSendTheirFieldsToTheStreamsConfiguration)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(2);
        // The upper ends are chosen to bite: the 60 frames asked for below must come out as 25,
        // and the GOV length as 20.
        o.gov_length_range = {5, 20};
        o.frame_rate_range = {1, 25};
        Login(media2, o);
        const std::string path = media2 ? "/onvif/media2_service" : "/onvif/media_service";
        OnvifEncoderOptions options{};
        ASSERT_EQ(netclient_get_capabilitys(slot_, &options, 0), NETCLIENT_OK);
        device_->ClearRequests();

        EXPECT_EQ(netclient_setbitrate(slot_, 2048, 0), NETCLIENT_OK);
        // Flag 16 is 1280x720, the size expected below; then come 1024 kbps, 60 frames per second
        // and stream 0.
        EXPECT_EQ(netclient_setcodec(slot_, 16, 1024, 60, 0), NETCLIENT_OK);
        std::vector<SetRequest> sets = Sets();
        ASSERT_EQ(sets.size(), 2u);
        for (const SetRequest& s : sets) {
            EXPECT_EQ(s.path, path);
            EXPECT_NE(s.body.find("token=\"VideoEncoder_2\""), std::string::npos);  // stream 0: the second profile
            // The media request carries ForcePersistence, the media2 request must not.
            EXPECT_EQ(s.Has("ForcePersistence", "true"), !media2);
        }
        EXPECT_TRUE(sets[0].Has("BitrateLimit", "2048"));
        EXPECT_TRUE(sets[1].Has("Width", "1280"));
        EXPECT_TRUE(sets[1].Has("Height", "720"));
        if (!media2) {
            // Frame rate limited to the options' 25; GOV length to their 20.
            EXPECT_TRUE(sets[1].Has("FrameRateLimit", "25"));
            EXPECT_TRUE(sets[1].Has("EncodingInterval", "1"));
            EXPECT_TRUE(sets[1].Has("BitrateLimit", "1024"));
            EXPECT_TRUE(sets[1].Has("GovLength", "20"));
            // The record keeps the limited 25 and not the 60 asked for, so what is stored agrees
            // with what was sent.
            EXPECT_EQ(Record(slot_, 0).requested_fps, 25);
            EXPECT_EQ(Record(slot_, 0).requested_kbps, 1024);
        } else {
            // media2's setcodec writes the resolution alone, the rest as the
            // device holds it (the bit rate written just before).
            EXPECT_TRUE(sets[1].Has("FrameRateLimit", "25"));
            // 2048 comes from the setbitrate call above; the 1024 passed to setcodec is not sent.
            EXPECT_TRUE(sets[1].Has("BitrateLimit", "2048"));
            device_->ClearRequests();
            EXPECT_EQ(netclient_setfps(slot_, 15, 1), NETCLIENT_OK);
            sets = Sets();
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_TRUE(sets[0].Has("FrameRateLimit", "15"));
        }
        nctest::LogoutAll();
    }
}

TEST_F(NetclientEncoderOps, AFlagOfNoResolution)
{
    // Media: refused before anything is written; media2: the configuration
    // goes back with its resolution as read.
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        Login(media2);
        // 3 is the flag of no single size. The two forms differ in the result as well as in what
        // is sent.
        EXPECT_EQ(netclient_setcodec(slot_, 3, 1024, 25, 1), media2 ? NETCLIENT_OK : NETCLIENT_FAILED);
        const std::vector<SetRequest> sets = Sets();
        ASSERT_EQ(sets.size(), media2 ? 1u : 0u);
        if (media2) {
            // 1920x1080 is the size stream 1 already had, so the write leaves the picture size
            // unchanged.
            EXPECT_TRUE(sets[0].Has("Width", "1920"));
            EXPECT_TRUE(sets[0].Has("Height", "1080"));
        }
        nctest::LogoutAll();
    }
}

// With one profile, stream 1 takes it and stream 0 is left without. Each writer is called once on
// stream 0, and no write may reach the device.
TEST_F(NetclientEncoderOps, AStreamWithoutAProfileSendsNothing)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(1);  // stream 0 has profile index -1
        Login(media2, o);
        // Media fails a missing configuration; media2 gives 0 without a request.
        const int expected = media2 ? NETCLIENT_OK : NETCLIENT_FAILED;
        EXPECT_EQ(netclient_setfps(slot_, 10, 0), expected);
        EXPECT_EQ(netclient_setbitrate(slot_, 512, 0), expected);
        EXPECT_EQ(netclient_setcodec(slot_, 16, 512, 10, 0), media2 ? NETCLIENT_OK : NETCLIENT_FAILED);
        // The three media calls together produce a single request, a GetProfile that the device
        // refuses; the media2 calls produce none.
        EXPECT_EQ(Operations(), std::vector<std::string>{media2 ? std::vector<std::string>{} :
                                                                  std::vector<std::string>{"GetProfile refused"}});
        nctest::LogoutAll();
    }
}

TEST_F(NetclientEncoderOps, OptionsKeepTheFirstEightSizesWithTheirFlagsAndTheRanges)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    o.gov_length_range = {2, 120};
    o.frame_rate_range = {1, 30};
    o.encoding_interval_range = {1, 3};
    Login(false, o);  // five H.264 sizes: 1920x1080, 1280x720, 704x576, 640x360, 352x288
    OnvifEncoderOptions out;
    // Fills the structure with a non-zero pattern, so that the zeros expected in the unused rows
    // and in reserved prove that the call wrote them.
    std::memset(&out, 0x55, sizeof out);
    ASSERT_EQ(netclient_get_capabilitys(slot_, &out, 1), NETCLIENT_OK);
    // The count is the fixed number of rows, not the number of sizes found: five rows are filled
    // here and the last three are zero.
    EXPECT_EQ(out.count, 8);
    const int expected[8][3] = {{128, 1920, 1080}, {16, 1280, 720}, {4, 704, 576}, {1024, 640, 360},
                                {1, 352, 288},     {0, 0, 0},       {0, 0, 0},     {0, 0, 0}};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.resolutions[i].flag, expected[i][0]);
        EXPECT_EQ(out.resolutions[i].width, expected[i][1]);
        EXPECT_EQ(out.resolutions[i].height, expected[i][2]);
    }
    for (uint8_t b : out.reserved)
        ASSERT_EQ(b, 0);
    EXPECT_EQ(out.frame_rate_max, 30);
    EXPECT_EQ(out.frame_rate_min, 1);
    EXPECT_EQ(out.encoding_interval_max, 3);
    EXPECT_EQ(out.encoding_interval_min, 1);
    EXPECT_EQ(out.gov_length_max, 120);
    EXPECT_EQ(out.gov_length_min, 2);
    // A null output and a stream that does not exist give different codes, BAD_ARGUMENT and
    // FAILED.
    EXPECT_EQ(netclient_get_capabilitys(slot_, nullptr, 1), NETCLIENT_BAD_ARGUMENT);
    EXPECT_EQ(netclient_get_capabilitys(slot_, &out, 2), NETCLIENT_FAILED);

    // Media: the stored mask; the request went with both tokens.
    int mask = 0;
    EXPECT_EQ(netclient_get_support_resolution(slot_, &mask, 1), NETCLIENT_OK);
    // Not built from the sizes just read: their flags 128, 16, 4, 1024 and 1 would combine to
    // 1173.
    EXPECT_EQ(mask, 12502);
    const std::vector<devsim::OnvifRequestLog> log = device_->Requests();
    ASSERT_FALSE(log.empty());
    // Entry 0 is the first request since the login, so it belongs to the first
    // netclient_get_capabilitys call, for stream 1.
    EXPECT_NE(log[0].body.find(">Profile_1<"), std::string::npos);
    EXPECT_NE(log[0].body.find(">VideoEncoder_1<"), std::string::npos);
}

TEST_F(NetclientEncoderOps, Media2ResolutionMaskComesFromTheOptionsThenFromTheCurrentResolution)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // 2560x1440 has no flag, so it adds nothing to the mask: 1920x1080 gives 128 and 640x360 gives
    // 1024, together 1152.
    o.h264_resolutions = {{1920, 1080}, {640, 360}, {2560, 1440}};
    Login(true, o);
    int mask = 0;
    EXPECT_EQ(netclient_get_support_resolution(slot_, &mask, 1), NETCLIENT_OK);
    EXPECT_EQ(mask, 128 | 1024);
    int flag = 0;
    EXPECT_EQ(netclient_getresolution(slot_, &flag, 0), NETCLIENT_OK);
    EXPECT_EQ(flag, 1024);
    // The failed options read leaves the mask the reading set.
    device_->SetFault("GetVideoEncoderConfigurationOptions", {OnvifFaultKind::Receiver, 0, -1});
    EXPECT_EQ(netclient_get_support_resolution(slot_, &mask, 1), NETCLIENT_OK);
    // mask held 1152 before the call, so 1024 was written by it. The value is the flag of stream
    // 0's 640x360 although stream 1 was asked for, so the stored mask is shared by the camera's
    // streams.
    EXPECT_EQ(mask, 1024);
    // A null output gives FAILED here, where netclient_get_capabilitys answers BAD_ARGUMENT.
    EXPECT_EQ(netclient_getresolution(slot_, nullptr, 0), NETCLIENT_FAILED);
}

// The first profile, read as stream 1, gets a size that has a flag, and the second, read as stream
// 0, one that has none, so both outcomes of the lookup are covered.
TEST_F(NetclientEncoderOps, ReadersGiveTheStreamsConfiguration)
{
    for (bool media2 : {false, true}) {
        SCOPED_TRACE(media2 ? "media2" : "media");
        devsim::OnvifOptions o;
        o.profiles = devsim::OnvifProfiles(2);
        o.profiles[0].width = 2304;  // flag 4096
        o.profiles[0].height = 1728;
        o.profiles[0].fps = 20;
        o.profiles[1].width = 2560;  // no row
        o.profiles[1].height = 1440;
        Login(media2, o);
        // -1 is none of the expected values, so a reader that returns NETCLIENT_OK without writing
        // its output is noticed.
        int fps = -1, kbps = -1, flag = -1;
        EXPECT_EQ(netclient_getfps(slot_, &fps, 1), NETCLIENT_OK);
        EXPECT_EQ(netclient_getbitrate(slot_, &kbps, 1), NETCLIENT_OK);
        EXPECT_EQ(netclient_getresolution(slot_, &flag, 1), NETCLIENT_OK);
        EXPECT_EQ(fps, 20);
        // The two 4096s are unrelated: this one is the bit rate in kbps, the next is the flag of
        // 2304x1728.
        EXPECT_EQ(kbps, 4096);
        EXPECT_EQ(flag, 4096);
        if (!media2) {
            EXPECT_STREQ(Record(slot_, 1).resolution_text, "2304x1728");
            // A size of no row leaves the stream's flag as it was (0).
            flag = -1;
            EXPECT_EQ(netclient_getresolution(slot_, &flag, 0), NETCLIENT_OK);
            EXPECT_EQ(flag, 0);
            // The size itself is still recorded when no flag fits it.
            EXPECT_EQ(Record(slot_, 0).width, 2560);
        }
        // getbitrate answers 0 even when the device refuses.
        device_->SetFault("GetVideoEncoderConfigurations", {OnvifFaultKind::Receiver, 0, -1});
        // Reset so that the -1 expected below shows the output untouched. Since the result is
        // NETCLIENT_OK either way, a caller can tell a failed read only by presetting the value.
        kbps = -1;
        EXPECT_EQ(netclient_getbitrate(slot_, &kbps, 1), NETCLIENT_OK);
        EXPECT_EQ(kbps, -1);
        // The same refusal makes getfps fail, unlike getbitrate.
        EXPECT_EQ(netclient_getfps(slot_, &fps, 1), NETCLIENT_FAILED);
        EXPECT_EQ(netclient_get_all_stream_support(slot_, nullptr), NETCLIENT_OK);
        nctest::LogoutAll();
    }
}

TEST_F(NetclientEncoderOps, ReadersFallBackToTheProfileWithoutRateControl)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // Profile index 1 is stream 0, so the first two reads below have no rate control to take a
    // value from.
    o.profiles[1].rate_control = false;
    Login(false, o);
    int fps = -1, kbps = -1;
    // The profiles are read again; once both streams have their profile a
    // new read maps none and gives no value, so the outputs stay.
    EXPECT_EQ(netclient_getfps(slot_, &fps, 0), NETCLIENT_OK);
    EXPECT_EQ(netclient_getbitrate(slot_, &kbps, 0), NETCLIENT_OK);
    EXPECT_EQ(fps, -1);
    EXPECT_EQ(kbps, -1);
    const std::vector<std::string> ops = Operations();
    // One for getfps and one for getbitrate: each reads the profiles anew. The connect's own
    // reading is not counted because Login cleared the log.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetProfiles"), 2);
    // Stream 1 has rate control: its own value.
    EXPECT_EQ(netclient_getfps(slot_, &fps, 1), NETCLIENT_OK);
    EXPECT_EQ(fps, 25);
}

TEST_F(NetclientEncoderOps, SupportedCodecs)
{
    stream_codec_capability_t out;
    // Without media2: H.264 alone, no audio.
    Login(false);
    // The pattern makes the zeros expected below prove that the call wrote every entry of both
    // lists.
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(netclient_get_support_codec(Pointer(slot_), &out, 1), NETCLIENT_OK);
    EXPECT_EQ(out.video[0], 1);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ(out.video[i], 0);
    for (int32_t a : out.audio)
        EXPECT_EQ(a, 0);
    // The answer without media2 is fixed, so the device is not asked.
    EXPECT_TRUE(Operations().empty());
    EXPECT_EQ(netclient_get_support_codec(Pointer(slot_), nullptr, 1), NETCLIENT_BAD_ARGUMENT);
    // The second Login below replaces the device and the status log, so this session has to end
    // first.
    nctest::LogoutAll();

    // With media2: the options' encodings mapped, each once.
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2, devsim::OnvifVideoCodec::H264, devsim::OnvifAudioCodec::PCMU);
    o.video_encodings = {"H264", "H265", "H264", "JPEG", "VP8"};
    o.audio_encodings = {"PCMU", "PCMA", "G726", "AAC", "Opus"};
    Login(true, o);
    EXPECT_EQ(netclient_get_support_codec(Pointer(slot_), &out, 1), NETCLIENT_OK);
    // Five encodings give three codes: the repeated H264 appears once and one encoding has no
    // code. -1 closes the list and the remaining entries are 0.
    EXPECT_EQ(std::vector<int32_t>(out.video, out.video + 8), (std::vector<int32_t>{1, 13, 3, -1, 0, 0, 0, 0}));
    // Here two of the five encodings have no code, with the same -1 after the last one.
    EXPECT_EQ(std::vector<int32_t>(out.audio, out.audio + 8), (std::vector<int32_t>{4, 5, 7, -1, 0, 0, 0, 0}));
    // An audio failure keeps the video list; a video failure gives 1.
    device_->SetFault("GetAudioEncoderConfigurationOptions", {OnvifFaultKind::Receiver, 0, -1});
    EXPECT_EQ(netclient_get_support_codec(Pointer(slot_), &out, 1), NETCLIENT_OK);
    EXPECT_EQ(out.video[1], 13);
    // The previous call left 4 here, so the 0 shows that the audio list is cleared and not kept
    // from before when its request fails.
    EXPECT_EQ(out.audio[0], 0);
    device_->SetFault("GetVideoEncoderConfigurationOptions", {OnvifFaultKind::Receiver, 0, -1});
    EXPECT_EQ(netclient_get_support_codec(Pointer(slot_), &out, 1), NETCLIENT_FAILED);
    EXPECT_EQ(netclient_get_support_codec(Pointer(64), &out, 1), NETCLIENT_BAD_ARGUMENT);
}

// Stream 0 gets a codec and a frame rate unlike stream 1's, so picking the wrong encoder would
// show in the values.
TEST_F(NetclientEncoderOps, GetCodecFindsTheStreamsEncoderByTokenOrThroughTheProfiles)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    o.profiles[1].video = devsim::OnvifVideoCodec::H265;
    o.profiles[1].fps = 12;
    Login(true, o);
    // Both passes share one login. The second must give the same values with the configuration
    // list refused, at the cost of one more request, GetProfiles.
    for (bool list_fails : {false, true}) {
        SCOPED_TRACE(list_fails ? "profiles" : "list");
        device_->ClearRequests();
        if (list_fails)
            device_->SetFault("GetVideoEncoderConfigurations", {OnvifFaultKind::Receiver, 0, -1});
        // Declared inside the loop, so the second pass cannot succeed on values left by the first.
        eIPC_CodecType codec = IPC_CODEC_UNKNOWN;
        int flag = 0, kbps = 0, fps = 0;
        ASSERT_EQ(netclient_get_codec(Pointer(slot_), &codec, &flag, &kbps, &fps, nullptr, nullptr, 0), NETCLIENT_OK);
        EXPECT_EQ(codec, IPC_CODEC_H265);
        EXPECT_EQ(flag, 1024);  // 640x360
        EXPECT_EQ(kbps, 768);
        EXPECT_EQ(fps, 12);
        EXPECT_EQ(Operations(), list_fails ? (std::vector<std::string>{"GetVideoEncoderConfigurations refused",
                                                                       "GetProfiles"})
                                           : std::vector<std::string>{"GetVideoEncoderConfigurations"});
    }
    // Nothing found at all.
    device_->SetFault("GetProfiles", {OnvifFaultKind::Receiver, 0, -1});
    // The list is still refused from the second pass, so both sources are gone. No output is
    // passed at all, which leaves the result as the only sign of failure.
    EXPECT_EQ(netclient_get_codec(Pointer(slot_), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              NETCLIENT_FAILED);
}

// The read returns the first profile's values, and the write must then change size and rate while
// the encoding stays H264.
TEST_F(NetclientEncoderOps, GetAndSetCodecWithoutMedia2)
{
    Login(false);
    eIPC_CodecType codec = IPC_CODEC_UNKNOWN;
    int flag = 0, kbps = 0, fps = 0;
    EXPECT_EQ(netclient_get_codec(Pointer(slot_), &codec, &flag, &kbps, &fps, nullptr, nullptr, 1), NETCLIENT_OK);
    EXPECT_EQ(codec, IPC_CODEC_H264);
    EXPECT_EQ(flag, 128);
    EXPECT_EQ(kbps, 4096);
    EXPECT_EQ(fps, 25);
    device_->ClearRequests();
    // The codec stays the camera's; the rest goes as setcodec.
    EXPECT_EQ(netclient_set_codec(Pointer(slot_), IPC_CODEC_H265, 16, 1024, 10, 0, 0, 1), NETCLIENT_OK);
    const std::vector<SetRequest> sets = Sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].Has("Encoding", "H264"));
    EXPECT_TRUE(sets[0].Has("Width", "1280"));
    EXPECT_TRUE(sets[0].Has("FrameRateLimit", "10"));
}

TEST_F(NetclientEncoderOps, SetCodecOnMedia2WritesTheCodecByItsToken)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(2);
    // Affects stream 0 only; stream 1 keeps its rate control and is the one written first.
    o.profiles[1].rate_control = false;
    Login(true, o);
    EXPECT_EQ(netclient_set_codec(Pointer(slot_), IPC_CODEC_H265, 16, 1024, 10, 0, 0, 1), NETCLIENT_OK);
    std::vector<SetRequest> sets = Sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].path, "/onvif/media2_service");
    EXPECT_TRUE(sets[0].Has("Encoding", "H265"));
    EXPECT_TRUE(sets[0].Has("Width", "1280"));
    EXPECT_TRUE(sets[0].Has("FrameRateLimit", "10"));
    EXPECT_TRUE(sets[0].Has("BitrateLimit", "1024"));
    // The list asked for that configuration alone.
    const std::vector<devsim::OnvifRequestLog> log = device_->Requests();
    EXPECT_NE(log[0].body.find("ConfigurationToken>VideoEncoder_1<"), std::string::npos);
    // An encoder without rate control is not written.
    device_->ClearRequests();
    // Stream 0 fails before any write goes out, so its configuration on the device stays as it
    // was.
    EXPECT_EQ(netclient_set_codec(Pointer(slot_), IPC_CODEC_H264, 16, 1024, 10, 0, 0, 0), NETCLIENT_FAILED);
    EXPECT_TRUE(Sets().empty());
}

TEST_F(NetclientEncoderOps, StreamCallbackIsReplacedForTheNextSession)
{
    Login(false);
    int user = 0;
    // Ignores its arguments, so the address of user is only stored and compared, never read
    // through.
    netclient_frame_cb cb = [](FrameInfo*, const MediaFrameHeader*, uint8_t*, int, void*) { return 0; };
    // The test works on the camera object directly instead of through an export, so it takes the
    // slot's mutex itself. The guard ends with the test body, before TearDown logs the slot out.
    std::lock_guard<std::recursive_mutex> hold(onvif::SlotAt(slot_)->mu);
    onvif::ipc_onvif& c = *onvif::SlotAt(slot_)->device;
    EXPECT_EQ(c.set_stream_callback(0, cb, &user), 0);
    EXPECT_EQ(c.stream(0)->record.frame_user, &user);
    // A stream number that does not exist is refused with 1.
    EXPECT_EQ(c.set_stream_callback(2, cb, &user), 1);
}

}  // namespace
