// Outside references for the ONVIF SOAP: the namespace table against
// gSOAP's list of ONVIF and WS-* namespaces and the npm onvif client's
// sources, and that independent client (on Node.js) reading the simulated
// device's connect path: device information, profiles and stream
// addresses. Nothing here is skipped: a missing tool fails the test
// (scripts/setup installs node, the client and gSOAP's list).
#include "onvif_namespaces.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace soaptest;

namespace {

const std::string kTypemap = "/usr/share/gsoap/WS/typemap.dat";
const std::string kSoap12 = "/usr/share/gsoap/import/soap12.h";
const std::string kNpmModules = BREVICAM_NPM_DIR;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// prefix = "uri" or prefix = <uri> lines of gSOAP's typemap.
std::map<std::string, std::string> TypemapNamespaces()
{
    std::map<std::string, std::string> out;
    std::istringstream in(ReadAll(kTypemap));
    for (std::string l; std::getline(in, l);) {
        const size_t name_end = l.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
        if (name_end == 0 || name_end == std::string::npos || !std::isalpha(static_cast<unsigned char>(l[0])))
            continue;
        const size_t eq = l.find_first_not_of(" \t", name_end);
        if (eq == std::string::npos || l[eq] != '=')
            continue;
        const size_t open = l.find_first_not_of(" \t", eq + 1);
        if (open == std::string::npos || (l[open] != '"' && l[open] != '<'))
            continue;
        const size_t close = l.find(l[open] == '"' ? '"' : '>', open + 1);
        if (close == std::string::npos || l.find_first_not_of(" \t\r", close + 1) != std::string::npos)
            continue;
        out.emplace(l.substr(0, name_end), l.substr(open + 1, close - open - 1));
    }
    return out;
}

std::string NpmClientSources()
{
    std::string all;
    const std::filesystem::path lib = std::filesystem::path(kNpmModules) / "onvif" / "lib";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(lib, ec))
        if (e.path().extension() == ".js")
            all += ReadAll(e.path());
    return all;
}

TEST(NamespaceTable, EveryUriIsTheOneOutsideListsGive)
{
    using brevicam::Ns;
    const auto typemap = TypemapNamespaces();
    ASSERT_GT(typemap.size(), 50u) << kTypemap << " not found or unreadable (scripts/setup installs gsoap)";
    const std::string npm = NpmClientSources();
    ASSERT_FALSE(npm.empty()) << "npm onvif client not found under " << kNpmModules << " (scripts/setup installs it)";
    const std::string soap12 = ReadAll(kSoap12);
    ASSERT_FALSE(soap12.empty()) << kSoap12;
    for (const brevicam::NamespaceEntry& e : brevicam::kNamespaces) {
        SCOPED_TRACE(e.prefix);
        switch (e.ns) {
        case Ns::Soap:
            EXPECT_NE(soap12.find(std::string("schema namespace: ") + e.uri), std::string::npos);
            break;
        case Ns::Media2:
            // gSOAP's list predates media2; the npm client writes it.
            EXPECT_EQ(typemap.count(e.prefix), 0u);
            EXPECT_NE(npm.find(std::string("xmlns=\"") + e.uri + "\""), std::string::npos);
            break;
        case Ns::Addressing: {
            bool listed = false;
            for (const auto& [prefix, uri] : typemap)
                listed = listed || uri == e.uri;
            EXPECT_TRUE(listed);
            break;
        }
        case Ns::Error:
            // No list here holds the ONVIF error namespace; it only names
            // fault subcodes, which the client reads by local name.
            break;
        case Ns::Discovery:
        case Ns::DiscoveryAddressing:
        case Ns::Network: {
            // gSOAP lists these under prefixes of its own (wsdd10, wsa, tdn).
            bool listed = false;
            for (const auto& [prefix, uri] : typemap)
                listed = listed || uri == e.uri;
            EXPECT_TRUE(listed);
            break;
        }
        case Ns::Topics:
            // Only written as the prefix of topic texts, read as text.
            break;
        case Ns::MakerExt:
            // Our own layout of the maker's extension service: no outside
            // list may know it, nor lend it a prefix.
            EXPECT_EQ(typemap.count(e.prefix), 0u);
            for (const auto& [prefix, uri] : typemap)
                EXPECT_NE(uri, e.uri);
            break;
        default:
            ASSERT_EQ(typemap.count(e.prefix), 1u);
            EXPECT_EQ(typemap.at(e.prefix), e.uri);
        }
    }
}

// The client's output as key -> values (a key may repeat).
std::multimap<std::string, std::string> RunNpmClient(const devsim::OnvifDevice& device, std::string* raw)
{
    const testsupport::RunResult r =
        testsupport::Run({"node", std::string(TALVORO_SOURCE_DIR) + "/tests/platform/brevicam/onvif_npm_client.js",
                          kNpmModules, device.options().address, std::to_string(device.port()), kUser, kPassword});
    *raw = r.out + r.err;
    EXPECT_NE(r.status, -1) << "node could not run (scripts/setup installs nodejs)";
    EXPECT_EQ(r.status, 0) << *raw;
    return KeyValueLines(r.out);
}

TEST(NpmOnvifClient, ReadsTheConnectPathOfTheSimulatedDevice)
{
    struct Case {
        const char* name;
        bool media2;
        int profiles;
        devsim::OnvifVideoCodec video;
        devsim::OnvifAudioCodec audio;
        devsim::OnvifHttpAuth http_auth;
    };
    const Case cases[] = {
        {"media2, three H.265 profiles with PCMU", true, 3, devsim::OnvifVideoCodec::H265, devsim::OnvifAudioCodec::PCMU,
         devsim::OnvifHttpAuth::None},
        {"media only, one H.264 profile, HTTP Digest required", false, 1, devsim::OnvifVideoCodec::H264,
         devsim::OnvifAudioCodec::None, devsim::OnvifHttpAuth::Digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifOptions o;
        o.media2 = c.media2;
        o.http_auth = c.http_auth;
        o.profiles = devsim::OnvifProfiles(c.profiles, c.video, c.audio);
        for (auto& p : o.profiles)
            p.stream_uri = "rtsp://127.0.0.1:8554/live/" + p.token;
        auto device = StartDevice(o);
        std::string raw;
        const auto out = RunNpmClient(*device, &raw);
        EXPECT_EQ(Values(out, "done"), std::vector<std::string>{"1"}) << raw;
        EXPECT_EQ(Values(out, "media2"), std::vector<std::string>{c.media2 ? "1" : "0"});
        EXPECT_EQ(Values(out, "manufacturer"), std::vector<std::string>{o.information.manufacturer});
        EXPECT_EQ(Values(out, "model"), std::vector<std::string>{o.information.model});
        EXPECT_EQ(Values(out, "firmwareVersion"), std::vector<std::string>{o.information.firmware_version});
        EXPECT_EQ(Values(out, "serialNumber"), std::vector<std::string>{o.information.serial_number});
        EXPECT_EQ(Values(out, "hardwareId"), std::vector<std::string>{o.information.hardware_id});
        std::vector<std::string> profiles, uris;
        for (const auto& p : o.profiles) {
            profiles.push_back(p.token + (p.video == devsim::OnvifVideoCodec::H265 ? " H265 " : " H264 ") +
                               std::to_string(p.width) + "x" + std::to_string(p.height));
            uris.push_back(p.token + " " + p.stream_uri);
        }
        EXPECT_EQ(Values(out, "profile"), profiles);
        EXPECT_EQ(Values(out, "uri"), uris);

        // What the device accepted from that client: every operation it
        // answered carried a token the device verified, but the clock,
        // which the client reads before it dates tokens.
        // The device's answers to it (GetVideoSources among them, which
        // our client does not send) are checked by xmllint too.
        int answered = 0;
        std::vector<std::string> answers;
        for (const auto& e : device->Requests()) {
            if (e.status == 200) {
                ++answered;
                EXPECT_TRUE(e.security_header || e.operation == "GetSystemDateAndTime") << e.operation;
            }
            if (!e.answer.empty() && e.status != 401)
                answers.push_back(e.answer);
        }
        EXPECT_GE(answered, 4 + c.profiles);
        EXPECT_EQ(Xmllint(answers), "");
    }
}

}  // namespace
