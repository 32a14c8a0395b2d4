// The SOAP half against the simulated ONVIF device: every connect-path
// operation over a table of devices, what went over the wire checked by
// xmllint and the namespace table, credentials (WS-Security digest,
// replays, Created windows, HTTP Digest and Basic), the device's faults
// and time-outs, and many calls at once.
#include "auth_memory.h"
#include "soap_security.h"
#include "soap_support.h"
#include "soap_xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

using namespace soaptest;
using devsim::OnvifAudioCodec;
using devsim::OnvifFault;
using devsim::OnvifFaultKind;
using devsim::OnvifHttpAuth;
using devsim::OnvifVideoCodec;

namespace {

int64_t Epoch(const OnvifDateTimeValue& v)
{
    std::tm tm{};
    tm.tm_year = v.year - 1900;
    tm.tm_mon = v.month - 1;
    tm.tm_mday = v.day;
    tm.tm_hour = v.hour;
    tm.tm_min = v.minute;
    tm.tm_sec = v.second;
    return int64_t(timegm(&tm));
}

void ExpectService(const OnvifServiceAddress& a, const char* host, uint16_t port, brevicam::Ns ns)
{
    SCOPED_TRACE(brevicam::Entry(ns).default_path);
    EXPECT_STREQ(a.host, host);
    EXPECT_EQ(a.port, port);
    EXPECT_STREQ(a.path, brevicam::Entry(ns).default_path);
}

// Every profile of list against the device's description; media tells
// which service's audio names to expect.
void ExpectProfiles(const OnvifProfileList& list, const std::vector<devsim::OnvifProfileSpec>& specs, bool media2)
{
    ASSERT_EQ(list.count, int(specs.size()));
    for (size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(specs[i].token);
        const OnvifProfile& p = list.profiles[i];
        const devsim::OnvifProfileSpec& s = specs[i];
        EXPECT_EQ(p.token, s.token);
        EXPECT_EQ(p.name, s.name);
        EXPECT_EQ(p.fixed, 1);
        EXPECT_EQ(p.video_source.present, 1);
        EXPECT_STREQ(p.video_source.source_token, "VideoSource_1");
        EXPECT_EQ(p.video_source.width, specs.front().width);
        ASSERT_EQ(p.video_encoder.present, 1);
        EXPECT_EQ(p.video_encoder.token, "VideoEncoder_" + std::to_string(i + 1));
        EXPECT_STREQ(p.video_encoder.encoding, s.video == OnvifVideoCodec::H265 ? "H265" : "H264");
        EXPECT_EQ(p.video_encoder.width, s.width);
        EXPECT_EQ(p.video_encoder.height, s.height);
        EXPECT_EQ(p.video_encoder.has_rate_control, 1);
        EXPECT_DOUBLE_EQ(p.video_encoder.frame_rate_limit, s.fps);
        EXPECT_EQ(p.video_encoder.bitrate_limit, s.bitrate_kbps);
        // media writes GovLength inside <H264> only; media2 for every codec.
        if (media2 || s.video == OnvifVideoCodec::H264) {
            EXPECT_EQ(p.video_encoder.gov_length, s.gov_length);
        }
        const bool audio = s.audio != OnvifAudioCodec::None;
        EXPECT_EQ(p.audio_encoder.present, audio ? 1 : 0);
        EXPECT_EQ(p.audio_source.present, audio ? 1 : 0);
        if (audio) {
            const char* encoding = !media2 ? "G711" : s.audio == OnvifAudioCodec::PCMA ? "PCMA" : "PCMU";
            EXPECT_STREQ(p.audio_encoder.encoding, encoding);
            EXPECT_EQ(p.audio_encoder.bitrate, 64);
            EXPECT_EQ(p.audio_encoder.sample_rate, 8);
        }
    }
}

struct ConnectCase {
    const char* name;
    bool media2;
    int profiles;
    bool broadcast_xaddrs;  // the device writes 255.255.255.255 into its service addresses
    OnvifVideoCodec video;
    OnvifAudioCodec audio;
};

TEST(SoapAgainstDevsim, EveryConnectOperationReadsWhatTheDeviceDescribes)
{
    const ConnectCase cases[] = {
        {"media only, one H.264 profile", false, 1, false, OnvifVideoCodec::H264, OnvifAudioCodec::None},
        {"media2, three H.264 profiles with PCMU", true, 3, false, OnvifVideoCodec::H264, OnvifAudioCodec::PCMU},
        {"media2, three H.265 profiles with PCMA on 255.255.255.255", true, 3, true, OnvifVideoCodec::H265,
         OnvifAudioCodec::PCMA},
        {"media only, three H.265 profiles with PCMA", false, 3, false, OnvifVideoCodec::H265, OnvifAudioCodec::PCMA},
        {"media2, one H.265 profile without audio on 255.255.255.255", true, 1, true, OnvifVideoCodec::H265,
         OnvifAudioCodec::None},
    };
    const char* seed_dir = std::getenv("BREVICAM_SEED_DIR");  // writes the answers as fuzz seeds
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.media2 = c.media2;
        o.profiles = devsim::OnvifProfiles(c.profiles, c.video, c.audio);
        for (auto& p : o.profiles)
            p.stream_uri = "rtsp://127.0.0.1:8554/live/" + p.token + "?transport=tcp&codec=any";
        if (c.broadcast_xaddrs)
            o.xaddr_host = "255.255.255.255";
        o.information.firmware_version = "V5.7 <build & \"test\">";
        auto device = StartDevice(o);
        const uint16_t port = device->port();
        OnvifRequestDescriptor d = Descriptor(*device);

        OnvifCapabilities caps{};
        ASSERT_EQ(onvif_GetCapabilities(&d, &caps), 1) << d.error;
        const char* host = c.broadcast_xaddrs ? "255.255.255.255" : "127.0.0.1";
        ExpectService(caps.device, host, port, brevicam::Ns::Device);
        ExpectService(caps.media, host, port, brevicam::Ns::Media);
        ExpectService(caps.imaging, host, port, brevicam::Ns::Imaging);
        ExpectService(caps.ptz, host, port, brevicam::Ns::Ptz);
        ExpectService(caps.events, host, port, brevicam::Ns::Events);
        EXPECT_STREQ(caps.media2.path, "");
        EXPECT_EQ(caps.rtp_rtsp_tcp, 1);
        EXPECT_EQ(caps.pull_point_support, 1);
        d.capabilities = caps;

        OnvifServices services{};
        ASSERT_EQ(onvif_GetServices(&d, &services), 1) << d.error;
        EXPECT_EQ(services.media2_offered, c.media2 ? 1 : 0);
        ExpectService(services.addresses.media, host, port, brevicam::Ns::Media);
        if (c.media2) {
            ExpectService(services.addresses.media2, host, port, brevicam::Ns::Media2);
            EXPECT_EQ(services.media2.present, 1);
            EXPECT_EQ(services.media2.maximum_profiles, c.profiles);
            EXPECT_EQ(services.media2.rtsp_streaming, 1);
            EXPECT_EQ(services.media2.osd, 1);
            d.capabilities.media2 = services.addresses.media2;
        } else {
            EXPECT_STREQ(services.addresses.media2.path, "");
        }

        OnvifSystemDateTime clock{};
        ASSERT_EQ(onvif_GetSystemDateAndTime(&d, &clock), 1) << d.error;
        ASSERT_EQ(clock.has_utc, 1);
        EXPECT_LE(std::llabs(Epoch(clock.utc) - int64_t(std::time(nullptr))), 5);
        EXPECT_STREQ(clock.tz, o.time_zone.c_str());
        EXPECT_EQ(clock.ntp, 0);

        OnvifDeviceInformation info{};
        ASSERT_EQ(onvif_GetDeviceInformation(&d, &info), 1) << d.error;
        EXPECT_EQ(info.manufacturer, o.information.manufacturer);
        EXPECT_EQ(info.model, o.information.model);
        EXPECT_EQ(info.firmware_version, o.information.firmware_version);
        EXPECT_EQ(info.serial_number, o.information.serial_number);
        EXPECT_EQ(info.hardware_id, o.information.hardware_id);

        OnvifProfileList media{};
        ASSERT_EQ(onvif_GetProfiles(&d, &media), 1) << d.error;
        ExpectProfiles(media, o.profiles, false);
        onvif_free_Profiles(&media);
        EXPECT_EQ(media.profiles, nullptr);
        for (const auto& p : o.profiles) {
            OnvifStreamUriRequest r{};
            std::snprintf(r.profile_token, sizeof r.profile_token, "%s", p.token.c_str());
            r.stream = 0;
            r.transport = 1;
            OnvifStreamUri uri{};
            ASSERT_EQ(onvif_GetStreamUri(&d, &r, &uri), 1) << d.error;
            EXPECT_EQ(uri.uri, p.stream_uri);
        }

        OnvifProfileList media2{};
        if (c.media2) {
            ASSERT_EQ(onvif_tr2_GetProfiles(&d, nullptr, &media2), 1) << d.error;
            ExpectProfiles(media2, o.profiles, true);
            onvif_free_MediaProfiles(&media2);
            for (const auto& p : o.profiles) {
                OnvifMedia2StreamUriRequest r{};
                std::snprintf(r.profile_token, sizeof r.profile_token, "%s", p.token.c_str());
                OnvifStreamUri uri{};
                ASSERT_EQ(onvif_tr2_GetStreamUri(&d, &r, &uri), 1) << d.error;
                EXPECT_EQ(uri.uri, p.stream_uri);
            }
        } else {
            EXPECT_EQ(onvif_tr2_GetProfiles(&d, nullptr, &media2), 0);
            EXPECT_EQ(d.http_status, 404);
            EXPECT_EQ(d.auth_refused, 0);
        }

        // What went over the wire, checked outside our own readers.
        std::vector<std::string> documents;
        for (const devsim::OnvifRequestLog& e : device->Requests()) {
            SCOPED_TRACE(e.path + " " + e.operation);
            if (e.status == 404)
                continue;
            EXPECT_EQ(e.status, 200) << e.fault;
            EXPECT_TRUE(e.security_header);
            EXPECT_EQ(e.user, kUser);
            EXPECT_EQ(e.action, e.ns + "/" + e.operation);
            EXPECT_EQ(NamespaceMismatch(e), "");
            EXPECT_EQ(e.body.find(kPassword), std::string::npos);  // never the password itself
            documents.push_back(e.body);
            documents.push_back(e.answer);
            if (seed_dir) {
                static int n = 0;
                std::ofstream(std::string(seed_dir) + "/answer_" + std::to_string(++n) + "_" + e.operation + ".xml")
                    << e.answer;
            }
        }
        const int operations = 5 + c.profiles + (c.media2 ? 1 + c.profiles : 0);
        EXPECT_EQ(documents.size(), size_t(2 * operations));
        EXPECT_EQ(Xmllint(documents), "");
    }
}

TEST(SoapAgainstDevsim, TokensOfTheRightAccountPassAndOthersAreRefusedAsAuthentication)
{
    auto device = StartDevice({});
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        bool ok;
    };
    for (const Case& c : {Case{"right account", kUser, kPassword, true}, Case{"wrong password", kUser, "secret", false},
                          Case{"unknown user", "guest", kPassword, false},
                          Case{"no credentials (no security header)", "", "", false}}) {
        SCOPED_TRACE(c.name);
        device->ClearRequests();
        OnvifRequestDescriptor d = Descriptor(*device, c.user, c.password);
        OnvifDeviceInformation info{};
        std::strcpy(info.model, "untouched");
        EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), c.ok ? 1 : 0);
        EXPECT_EQ(d.auth_refused, c.ok ? 0 : 1);
        if (c.ok)
            continue;
        EXPECT_STREQ(info.model, "untouched");
        EXPECT_STREQ(d.fault_subcode, "ter:NotAuthorized");
        EXPECT_EQ(d.http_status, 400);
        const auto log = device->Requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].security_header, c.user[0] != '\0');
        EXPECT_EQ(Xmllint({log[0].answer}), "");
    }
}

bool FixedNonce(std::array<uint8_t, brevicam::wss::kNonceSize>* nonce)
{
    nonce->fill(0x5a);
    return true;
}

TEST(SoapAgainstDevsim, AReplayedNonceIsRefusedAsAuthentication)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifDeviceInformation info{};
    brevicam::wss::SetNonceSourceForTesting(FixedNonce);
    const int first = onvif_GetDeviceInformation(&d, &info);
    const int second = onvif_GetDeviceInformation(&d, &info);
    brevicam::wss::SetNonceSourceForTesting(nullptr);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(d.auth_refused, 1);
    EXPECT_STREQ(d.fault_subcode, "ter:NotAuthorized");
    EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), 1);  // a fresh nonce passes again
}

// Device operations stamp Created with the time now less the camera's zone
// offset (for devices whose clock runs on local time); the connect
// requests stamp it now. A device that checks Created against a UTC
// clock then refuses the former and takes the latter.
TEST(SoapAgainstDevsim, CreatedOutsideTheDevicesWindowIsRefused)
{
    const int tz_minutes = 480;
    const int64_t shifted = int64_t(std::time(nullptr)) - 60 * tz_minutes;
    for (const int window : {300, 0}) {
        SCOPED_TRACE(window ? "window of 300 s" : "no window");
        devsim::OnvifOptions o;
        o.created_window_s = window;
        auto device = StartDevice(o);
        OnvifRequestDescriptor d = Descriptor(*device);
        OnvifCapabilities caps{};
        EXPECT_EQ(onvif_GetCapabilities(&d, &caps), 1) << d.error;  // Created = now
        d.created = shifted;
        OnvifDeviceInformation info{};
        EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), window ? 0 : 1);
        EXPECT_EQ(d.auth_refused, window ? 1 : 0);
    }
}

// A device at an address and port where no device of this process offered
// Digest: a port that comes round again keeps the memory of the last, and a
// Basic-only device there would be refused as a downgrade.
std::unique_ptr<devsim::OnvifDevice> StartWhereNoDigestWas(const devsim::OnvifOptions& options)
{
    std::vector<std::unique_ptr<devsim::OnvifDevice>> held;  // kept open: the next start gets another port
    for (;;) {
        auto device = StartDevice(options);
        if (!device || !brevicam::DigestOffered("http", options.address, device->port()))
            return device;
        held.push_back(std::move(device));
    }
}

TEST(SoapAgainstDevsim, HttpDigestIsAnsweredAndBasicGoesOutOnlyWhenItIsAllThatIsOffered)
{
    struct Case {
        const char* name;
        OnvifHttpAuth mode;
        const char* scheme;  // what the client must have sent
    };
    for (const Case& c : {Case{"Digest", OnvifHttpAuth::Digest, "Digest"},
                          Case{"Digest and Basic offered", OnvifHttpAuth::DigestAndBasic, "Digest"},
                          Case{"Basic alone", OnvifHttpAuth::Basic, "Basic"}}) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.http_auth = c.mode;
        auto device = c.mode == OnvifHttpAuth::Basic ? StartWhereNoDigestWas(o) : StartDevice(o);
        OnvifRequestDescriptor d = Descriptor(*device);
        OnvifDeviceInformation info{};
        ASSERT_EQ(onvif_GetDeviceInformation(&d, &info), 1) << d.error;
        EXPECT_EQ(info.model, o.information.model);
        ASSERT_EQ(onvif_GetDeviceInformation(&d, &info), 1) << d.error;
        bool challenged = false, answered = false;
        for (const auto& e : device->Requests()) {
            if (e.status == 401) {
                EXPECT_EQ(e.http_auth, "");  // the challenge comes before any credential
                challenged = true;
            } else {
                EXPECT_EQ(e.status, 200);
                EXPECT_EQ(e.http_auth, c.scheme);
                EXPECT_TRUE(e.security_header);
                answered = true;
            }
            if (c.mode != OnvifHttpAuth::Basic) {
                EXPECT_NE(e.http_auth, "Basic");
            }
        }
        EXPECT_TRUE(challenged);
        EXPECT_TRUE(answered);

        OnvifRequestDescriptor wrong = Descriptor(*device, kUser, "not-it");
        EXPECT_EQ(onvif_GetDeviceInformation(&wrong, &info), 0);
        EXPECT_EQ(wrong.auth_refused, 1);
        EXPECT_EQ(wrong.http_status, 401);
    }
}

// The port of a camera that offered Digest to a request and is gone; 0 if
// that request failed.
uint16_t PortOfAGoneDigestCamera()
{
    devsim::OnvifOptions digest;
    digest.http_auth = OnvifHttpAuth::Digest;
    auto camera = StartDevice(digest);
    OnvifRequestDescriptor d = Descriptor(*camera);
    OnvifDeviceInformation info{};
    EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), 1) << d.error;
    return d.http_status == 200 ? camera->port() : 0;
}

// Whatever takes a camera's address can ask for Basic and collect its
// password in clear. A device that offered Digest once never gets it so
// again: the same address and port asking for Basic alone afterwards is
// refused as a downgrade, and the password does not go out; a device that
// never offered Digest still gets Basic.
TEST(SoapAgainstDevsim, ABasicOnlyDeviceWhereADigestOneWasIsRefused)
{
    const uint16_t port = PortOfAGoneDigestCamera();
    ASSERT_NE(port, 0);
    OnvifDeviceInformation info{};

    devsim::OnvifOptions basic;
    basic.http_auth = OnvifHttpAuth::Basic;
    basic.port = port;
    auto impostor = StartDevice(basic);
    ASSERT_EQ(impostor->port(), port);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        OnvifRequestDescriptor again = Descriptor(*impostor);
        EXPECT_EQ(onvif_GetDeviceInformation(&again, &info), 0);
        EXPECT_EQ(again.auth_refused, 1);
        EXPECT_NE(std::string(again.error).find("downgrade"), std::string::npos) << again.error;
    }
    ASSERT_FALSE(impostor->Requests().empty());
    for (const auto& e : impostor->Requests())
        EXPECT_EQ(e.http_auth, "");  // asked, never answered

    // One that never offered Digest.
    basic.port = 0;
    auto plain = StartWhereNoDigestWas(basic);
    OnvifRequestDescriptor first = Descriptor(*plain);
    EXPECT_EQ(onvif_GetDeviceInformation(&first, &info), 1) << first.error;
}

// A camera reset to ask for no HTTP authentication (WS-Security alone, as
// most do) where one asked for Digest before gets each request whole, once:
// never a first pass without its body, which it would answer as it stands.
TEST(SoapAgainstDevsim, ACameraThatNoLongerAsksForDigestGetsItsRequestsWhole)
{
    const uint16_t port = PortOfAGoneDigestCamera();
    ASSERT_NE(port, 0);
    OnvifDeviceInformation info{};

    devsim::OnvifOptions none;
    none.port = port;
    auto reset = StartDevice(none);
    ASSERT_EQ(reset->port(), port);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        OnvifRequestDescriptor again = Descriptor(*reset);
        EXPECT_EQ(onvif_GetDeviceInformation(&again, &info), 1) << again.error << " " << again.fault_subcode;
        EXPECT_EQ(info.model, none.information.model);
    }
    ASSERT_EQ(reset->Requests().size(), 2u);
    for (const auto& e : reset->Requests()) {
        EXPECT_EQ(e.status, 200);
        EXPECT_TRUE(e.security_header);
        EXPECT_EQ(e.http_auth, "");
    }

    // Asking for Digest again, it gets Digest and the whole request.
    reset.reset();
    devsim::OnvifOptions digest;
    digest.http_auth = OnvifHttpAuth::Digest;
    digest.port = port;
    auto back = StartDevice(digest);
    ASSERT_EQ(back->port(), port);
    OnvifRequestDescriptor last = Descriptor(*back);
    EXPECT_EQ(onvif_GetDeviceInformation(&last, &info), 1) << last.error;
}

TEST(SoapAgainstDevsim, FaultsTimeOutsAndBrokenAnswersFailWithoutHanging)
{
    struct Case {
        const char* name;
        OnvifFault fault;
        int timeout_ms;
        int result;
        int auth_refused;
        int http_status;
        const char* subcode;
    };
    const Case cases[] = {
        {"NotAuthorized fault", {OnvifFaultKind::NotAuthorized}, 2000, 0, 1, 400, "ter:NotAuthorized"},
        {"Receiver fault", {OnvifFaultKind::Receiver}, 2000, 0, 0, 500, "ter:ActionFailed"},
        {"HTTP 500 with HTML", {OnvifFaultKind::Http500}, 2000, 0, 0, 500, ""},
        {"dropped connection", {OnvifFaultKind::Drop}, 2000, 0, 0, 0, ""},
        {"malformed XML", {OnvifFaultKind::Malformed}, 2000, 0, 0, 200, ""},
        {"document type declaration", {OnvifFaultKind::Doctype}, 2000, 0, 0, 200, ""},
        {"delay past the time-out", {OnvifFaultKind::Delay, 5000}, 400, 0, 0, 0, ""},
        {"silence", {OnvifFaultKind::Silence}, 400, 0, 0, 0, ""},
        {"delay within the time-out", {OnvifFaultKind::Delay, 50}, 3000, 1, 0, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = StartDevice({});
        device->SetFault("GetDeviceInformation", c.fault);
        OnvifRequestDescriptor d = Descriptor(*device);
        d.timeout_ms = c.timeout_ms;
        OnvifDeviceInformation info{};
        std::strcpy(info.model, "untouched");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), c.result);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms + 1500));
        EXPECT_EQ(d.auth_refused, c.auth_refused);
        EXPECT_EQ(d.http_status, c.http_status);
        EXPECT_STREQ(d.fault_subcode, c.subcode);
        if (c.result)
            continue;
        EXPECT_STREQ(info.model, "untouched");
        EXPECT_STRNE(d.error, "");
        EXPECT_EQ(std::string(d.error).find(kPassword), std::string::npos);
        // Other operations of the same device are untouched by the fault.
        OnvifCapabilities caps{};
        d.timeout_ms = 3000;
        EXPECT_EQ(onvif_GetCapabilities(&d, &caps), 1) << d.error;
    }
}

TEST(SoapAgainstDevsim, TheDeviceRefusesWrongNamespacesAndUnknownProfiles)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    // A media request sent to the media2 service's address: same local
    // name, other namespace. A device that compared local names only would
    // answer it.
    std::strcpy(d.capabilities.media.path, brevicam::Entry(brevicam::Ns::Media2).default_path);
    OnvifProfileList list{};
    EXPECT_EQ(onvif_GetProfiles(&d, &list), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:InvalidArgVal");
    EXPECT_EQ(d.auth_refused, 0);

    d = Descriptor(*device);
    OnvifStreamUriRequest r{};
    std::strcpy(r.profile_token, "NoSuchProfile");
    r.transport = 1;
    OnvifStreamUri uri{};
    EXPECT_EQ(onvif_GetStreamUri(&d, &r, &uri), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:NoProfile");
    r.transport = 3;  // no such transport: refused before anything is sent
    EXPECT_EQ(onvif_GetStreamUri(&d, &r, &uri), 0);

    std::vector<std::string> answers;
    for (const auto& e : device->Requests()) {
        EXPECT_EQ(e.status, 400);
        answers.push_back(e.answer);
    }
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(Xmllint(answers), "");
}

TEST(SoapAgainstDevsim, AnAnswerPastTheCapIsRefused)
{
    devsim::OnvifOptions o;
    o.information.manufacturer = std::string(5u << 20, 'm');
    auto device = StartDevice(o);
    OnvifRequestDescriptor d = Descriptor(*device);
    // Making and sending 5 MiB takes a while under a sanitizer; the cap, not
    // the time-out, must end the call.
    d.timeout_ms = 120000;
    OnvifDeviceInformation info{};
    EXPECT_EQ(onvif_GetDeviceInformation(&d, &info), 0);
    EXPECT_STREQ(d.error, "the answer is too large");
}

TEST(SoapAgainstDevsim, NoDeviceListeningFailsAtOnce)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    device->Stop();
    OnvifCapabilities caps{};
    EXPECT_EQ(onvif_GetCapabilities(&d, &caps), 0);
    EXPECT_EQ(d.http_status, 0);
    EXPECT_EQ(d.auth_refused, 0);
}

TEST(SoapAgainstDevsim, TheClockIsSetWithZoneAndReadBack)
{
    auto device = StartDevice({});
    OnvifRequestDescriptor d = Descriptor(*device);
    OnvifSetDateTimeRequest r{};
    std::strcpy(r.tz, "CST-5:30:00");
    r.has_utc = 1;
    r.utc = {2030, 1, 2, 3, 4, 5};
    ASSERT_EQ(onvif_SetSystemDateAndTime(&d, &r), 1) << d.error;
    EXPECT_EQ(device->TimeZone(), "CST-5:30:00");
    EXPECT_LE(std::llabs(device->ClockNow() - Epoch(r.utc)), 2);

    OnvifSystemDateTime t{};
    ASSERT_EQ(onvif_GetSystemDateAndTime(&d, &t), 1) << d.error;
    EXPECT_STREQ(t.tz, "CST-5:30:00");
    ASSERT_EQ(t.has_utc, 1);
    ASSERT_EQ(t.has_local, 1);
    EXPECT_LE(std::llabs(Epoch(t.utc) - Epoch(r.utc)), 2);
    EXPECT_EQ(Epoch(t.local) - Epoch(t.utc), 5 * 3600 + 30 * 60);

    // A zone-only change keeps the clock; a zone the device cannot read is
    // a fault of its own, not an authentication refusal.
    OnvifSetDateTimeRequest zone{};
    std::strcpy(zone.tz, "CST+1:00:00");
    ASSERT_EQ(onvif_SetSystemDateAndTime(&d, &zone), 1) << d.error;
    EXPECT_EQ(device->TimeZone(), "CST+1:00:00");
    std::strcpy(zone.tz, "+1");
    EXPECT_EQ(onvif_SetSystemDateAndTime(&d, &zone), 0);
    EXPECT_STREQ(d.fault_subcode, "ter:InvalidTimeZone");
    EXPECT_EQ(d.auth_refused, 0);
    EXPECT_EQ(onvif_SetSystemDateAndTime(&d, nullptr), 0);

    std::vector<std::string> documents;
    for (const auto& e : device->Requests()) {
        documents.push_back(e.body);
        documents.push_back(e.answer);
    }
    EXPECT_EQ(Xmllint(documents), "");
}

TEST(SoapAgainstDevsim, ManyCallsAtOnceEachGetTheirOwnAnswer)
{
    devsim::OnvifOptions o;
    o.profiles = devsim::OnvifProfiles(3, OnvifVideoCodec::H264, OnvifAudioCodec::PCMU);
    auto device = StartDevice(o);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                OnvifRequestDescriptor d = Descriptor(*device);
                OnvifDeviceInformation info{};
                OnvifProfileList list{};
                if (onvif_GetDeviceInformation(&d, &info) != 1 || onvif_tr2_GetProfiles(&d, nullptr, &list) != 1 ||
                    list.count != 3)
                    ++failures;
                onvif_free_MediaProfiles(&list);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(device->Requests().size(), 64u);
}

}  // namespace
