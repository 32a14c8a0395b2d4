// An in-process recording server on 127.0.0.1 with a free port and a
// program folder of its own, and helpers to talk Schedora to it.
#pragma once

#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cantorel_server.h"
#include "http_test_client.h"
#include "system/event.h"

namespace cantorel_test {

namespace fs = std::filesystem;

// Builds Schedora requests as text, sends them over HTTP to a server running inside the test
// process, and turns the answers into values a test can compare. Doc and F make the body, Put or
// Post carries it to port_, and Parse makes a Reply of what comes back. SetUp writes the folder
// and config.ini that StartServer points the server at, and StartServer must run before a request
// because it fills port_.
inline std::string Doc(int op, const std::string& fields = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Schedora>\n<Operate>" + std::to_string(op) + "</Operate>" +
           fields + "</Schedora>";
}

inline std::string F(const std::string& name, const std::string& value)
{
    // The value goes in unescaped, so it must already be valid XML content; F("Channel", 3) gives
    // <Channel>3</Channel>.
    return "<" + name + ">" + value + "</" + name + ">";
}

inline std::string F(const std::string& name, long long value) { return F(name, std::to_string(value)); }

// The parsed reply: Operate, StatusCode (-1 when absent) and the root.
struct Reply {
    int operate = -1;
    int status = -1;
    // Owns the elements that root points into; being shared, it keeps root valid in copies of the
    // Reply too.
    std::shared_ptr<tinyxml2::XMLDocument> doc;
    const tinyxml2::XMLElement* root = nullptr;

    // The entries of a list element, each as field name -> text.
    std::vector<std::map<std::string, std::string>> Entries(const char* list, const char* entry) const
    {
        std::vector<std::map<std::string, std::string>> out;
        const tinyxml2::XMLElement* l = root ? root->FirstChildElement(list) : nullptr;
        for (const tinyxml2::XMLElement* e = l ? l->FirstChildElement(entry) : nullptr; e;
             e = e->NextSiblingElement(entry)) {
            std::map<std::string, std::string> fields;
            // A field name that occurs twice in one entry keeps its last text, and an element
            // without text becomes "".
            for (const tinyxml2::XMLElement* f = e->FirstChildElement(); f; f = f->NextSiblingElement())
                fields[f->Name()] = f->GetText() ? f->GetText() : "";
            out.push_back(fields);
        }
        return out;
    }
    bool Has(const char* name) const { return root && root->FirstChildElement(name); }
    std::string Field(const char* name) const
    {
        // An absent element and an empty one both give ""; Has tells them apart.
        const tinyxml2::XMLElement* e = root ? root->FirstChildElement(name) : nullptr;
        return e && e->GetText() ? e->GetText() : "";
    }
};

inline Reply Parse(const std::string& body)
{
    Reply r;
    r.doc = std::make_shared<tinyxml2::XMLDocument>();
    // An empty body, which Command expects on success, ends here with both numbers at -1 and root
    // null.
    if (body.empty() || r.doc->Parse(body.c_str()) != tinyxml2::XML_SUCCESS)
        return r;
    r.root = r.doc->FirstChildElement("Schedora");
    if (!r.root)
        return r;
    if (auto* o = r.root->FirstChildElement("Operate"))
        r.operate = std::stoi(o->GetText());
    if (auto* s = r.root->FirstChildElement("StatusCode"))
        r.status = std::stoi(s->GetText());
    return r;
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("cantorel_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "rec");
        std::ofstream(dir_ / "config.ini") << "[Cantorel]\nVolumeFree=1\n[Storage]\nA=" << (dir_ / "rec").string()
                                           << "\n";
    }
    void TearDown() override
    {
        // The server must go before its folder does. Members are destroyed in reverse order, so
        // without this reset close_requested_ would be gone before the server whose hook sets it.
        server_.reset();
        fs::remove_all(dir_);
    }

    // Starts (or restarts) the server; options' hooks may be set by the test.
    void StartServer(cantorel::ServerOptions options = {})
    {
        // Folder and port are overwritten whatever the test passed in; port "0" lets the system
        // pick a free one, which is why port_ is read only after Start.
        options.program_dir = dir_.string();
        options.port = "0";
        if (!options.on_close_request)
            options.on_close_request = [this] { close_requested_.Set(); };
        // On a restart the new server is constructed while the old one still exists; the
        // assignment then destroys the old one before Start runs.
        server_ = std::make_unique<cantorel::CCantorelServer>(options);
        // A failed ASSERT leaves only this method, not the calling test, and port_ keeps its
        // earlier value.
        ASSERT_TRUE(server_->Start());
        port_ = server_->Port();
    }
    void StopServer()
    {
        server_->Close();
        server_.reset();
    }

    std::string PutRaw(const std::string& body) { return testing_http::Put(port_, body).body; }
    Reply Put(const std::string& body) { return Parse(PutRaw(body)); }
    Reply Post(const std::string& body) { return Parse(testing_http::Post(port_, body).body); }

    // Week fields with letter "A" in the current and the next hour of every day.
    static std::string Schedule()
    {
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        std::string day(24, '0');
        day[size_t(local.tm_hour)] = 'A';
        // The next hour is set too, so a test that crosses the hour still finds its letter; at 23
        // the two hours are 23 and 0. All seven days get the same string, so passing midnight does
        // not matter either.
        day[size_t((local.tm_hour + 1) % 24)] = 'A';
        std::string f;
        for (int d = 0; d < 7; ++d)
            f += F("TimeSegment" + std::to_string(d), day);
        return f;
    }

    // A command that must succeed: an empty answer.
    void Command(const std::string& body)
    {
        const std::string answer = PutRaw(body);
        ASSERT_EQ(answer, "") << body;
    }

    static std::string DeviceFields(uint64_t id, uint64_t strategy, const std::string& serial,
                                    const std::string& mac = "")
    {
        // The casts pick the number overload of F; an id with its top bit set is therefore sent as
        // a negative number.
        return F("DeviceId", (long long)id) + F("StrategyId", (long long)strategy) + F("MediaPort", 6061) +
               F("CmdPort", 6060) + F("HttpPort", 80) + F("ProtocolType", 0) + F("Mac", mac) +
               F("UserName", "admin") + F("Password", "pw") + F("Address", "10.0.0.5") + F("SerialNum", serial);
    }
    static std::string ChannelFields(uint64_t device, uint64_t strategy, int channel, int duration = 600)
    {
        std::string f = F("DeviceId", (long long)device) + F("StrategyId", (long long)strategy) + F("Enable", 1) +
                        F("Channel", channel) + F("Duration", duration) + F("RecordFormat", 1);
        // Unlike Schedule, this fills all 24 hours of each day, so the result does not depend on
        // the clock.
        for (int d = 0; d < 7; ++d)
            f += F("TimeSegment" + std::to_string(d), std::string(24, 'A'));
        return f;
    }

    fs::path dir_;
    std::unique_ptr<cantorel::CCantorelServer> server_;
    uint16_t port_ = 0;
    platform::Event close_requested_{true};
};

}  // namespace cantorel_test
