#include "soap_support.h"

#include "soap_xml.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soaptest {

std::unique_ptr<devsim::OnvifDevice> StartDevice(devsim::OnvifOptions options)
{
    if (options.accounts.empty())
        options.accounts = {{kUser, kPassword}};
    auto device = std::make_unique<devsim::OnvifDevice>(std::move(options));
    std::string error;
    EXPECT_TRUE(device->Start(&error)) << error;
    return device;
}

OnvifRequestDescriptor Descriptor(const devsim::OnvifDevice& device, const char* user, const char* password)
{
    OnvifRequestDescriptor d{};
    std::snprintf(d.ip, sizeof d.ip, "%s", device.options().address.c_str());
    d.port = device.port();
    std::snprintf(d.user, sizeof d.user, "%s", user);
    std::snprintf(d.password, sizeof d.password, "%s", password);
    return d;
}

std::string Xmllint(const std::vector<std::string>& documents)
{
    if (documents.empty())
        return "";
    testsupport::TempDir dir("xmllint");
    std::vector<std::string> argv = {"xmllint", "--noout", "--nonet"};
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string path = dir.file("doc" + std::to_string(i) + ".xml");
        std::ofstream(path, std::ios::binary) << documents[i];
        argv.push_back(path);
    }
    const testsupport::RunResult r = testsupport::Run(argv);
    if (r.status == 0 && r.err.empty())
        return "";
    return r.status < 0 ? "xmllint could not run" : r.err;
}

std::string NamespaceMismatch(const devsim::OnvifRequestLog& entry)
{
    using namespace brevicam;
    const char* expected = nullptr;
    for (const NamespaceEntry& e : kNamespaces)
        if (e.default_path && entry.path == e.default_path)
            expected = e.uri;
    // --- events: subscriptions belong to the event service, and the
    // WS-BaseNotification operations it serves are in wsnt.
    if (entry.path.starts_with("/onvif/subscription/"))
        expected = Uri(Ns::Events);
    if (expected == Uri(Ns::Events) &&
        (entry.operation == "Subscribe" || entry.operation == "Renew" || entry.operation == "Unsubscribe"))
        expected = Uri(Ns::Notification);
    // --- end of events
    if (!expected)
        return "no service at " + entry.path;
    for (const auto& [text, what] : {std::pair{entry.body, "request"}, std::pair{entry.answer, "answer"}}) {
        tinyxml2::XMLDocument doc;
        if (xml::Parse(doc, text) != xml::ParseResult::Ok)
            return std::string(what) + " is not XML";
        const tinyxml2::XMLElement* op =
            xml::FirstElement(xml::ChildNs(doc.RootElement(), Ns::Soap, "Body"));
        const char* uri = xml::NamespaceOf(op);
        // A fault answer is the envelope's own element.
        if (op && what == std::string_view("answer") && std::string_view(op->Value()).ends_with(":Fault") && uri &&
            std::strcmp(uri, Uri(Ns::Soap)) == 0)
            continue;
        if (!op || !uri || std::strcmp(uri, expected) != 0)
            return std::string(what) + " element " + (op ? op->Name() : "(none)") + " in " + (uri ? uri : "no namespace") +
                   ", expected " + expected;
    }
    return "";
}

// --- events
void CheckWire(const devsim::OnvifDevice& device) { EXPECT_EQ(WireProblems(device.Requests()), ""); }

long CurlStatus(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    const testsupport::RunResult r = testsupport::Run(argv);
    return r.status == 0 ? std::atol(r.out.c_str()) : -r.status;
}
// --- end of events
// --- PTZ service
std::string WireProblems(const std::vector<devsim::OnvifRequestLog>& entries)
{
    std::vector<std::string> documents;
    for (const devsim::OnvifRequestLog& e : entries) {
        if (e.body.find(kPassword) != std::string::npos)
            return e.operation + " carries the password";
        if (e.status == 200) {
            const std::string mismatch = NamespaceMismatch(e);
            if (!mismatch.empty())
                return e.operation + ": " + mismatch;
        }
        documents.push_back(e.body);
        if (!e.answer.empty())
            documents.push_back(e.answer);
    }
    return Xmllint(documents);
}
// --- end of the PTZ service

// --- image and overlay settings
void ExpectWire(const devsim::OnvifDevice& device)
{
    std::vector<std::string> documents;
    brevicam::Ns ns = brevicam::Ns::Soap;
    for (const devsim::OnvifRequestLog& e : device.Requests()) {
        SCOPED_TRACE(e.path + " " + e.operation);
        if (e.fault.empty()) {
            EXPECT_EQ(e.status, 200);
            EXPECT_EQ(NamespaceMismatch(e), "");
        } else {
            // A refusal the test asked for: the request was the service's.
            EXPECT_TRUE(e.status == 400 || e.status == 500) << e.status;
            EXPECT_EQ(e.path, brevicam::Entry(brevicam::NsOfUri(e.ns, &ns) ? ns : brevicam::Ns::Soap).default_path);
        }
        // The clock is read without credentials, before any token is dated.
        EXPECT_TRUE(e.security_header || e.operation == "GetSystemDateAndTime");
        EXPECT_EQ(e.action, e.ns + "/" + e.operation);
        documents.push_back(e.body);
        documents.push_back(e.answer);
        if (const char* seed_dir = std::getenv("BREVICAM_SEED_DIR")) {  // the answers as fuzz seeds
            static int n = 0;
            std::ofstream(std::string(seed_dir) + "/overlay_" + std::to_string(++n) + "_" + e.operation + ".xml")
                << e.answer;
        }
    }
    EXPECT_FALSE(documents.empty());
    EXPECT_EQ(Xmllint(documents), "");
}
// --- end of image and overlay settings

std::multimap<std::string, std::string> KeyValueLines(const std::string& text)
{
    std::multimap<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const size_t eq = l.find('=');
        if (eq != std::string::npos)
            out.emplace(l.substr(0, eq), l.substr(eq + 1));
    }
    return out;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& lines, const std::string& key)
{
    std::vector<std::string> out;
    for (auto [it, end] = lines.equal_range(key); it != end; ++it)
        out.push_back(it->second);
    return out;
}

}  // namespace soaptest
