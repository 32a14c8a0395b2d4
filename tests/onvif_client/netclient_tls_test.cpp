// Cameras served over https only (devsim's ONVIF device with TLS, its
// certificates made here by openssl): a login to "https://<address>" goes
// over TLS; a self-signed certificate is taken at the first connection and
// pinned, so that a camera showing another one later is refused; one a CA
// of the system's vouches for, under the camera's address, needs no pin.
#include "device_table.h"
#include "netclient_support.h"
#include "onvif_device.h"
#include "soap_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Pem {
    std::string cert, key;
};

class NetclientTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { nctest::StartFastLibrary(); }
    void TearDown() override
    {
        nctest::LogoutAll();
        unsetenv("SSL_CERT_FILE");
    }

    // openssl with an argument vector; the test fails with its words.
    void OpenSsl(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::RunResult r = testsupport::Run(argv);
        ASSERT_EQ(r.status, 0) << "openssl is needed to make the certificates: " << r.err;
    }
    // A self-signed certificate for 127.0.0.1.
    Pem SelfSigned(const std::string& name)
    {
        const std::string cert = dir_.file(name + ".crt"), key = dir_.file(name + ".key");
        OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 key, "-out", cert, "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"});
        return {testsupport::ReadFileText(cert), testsupport::ReadFileText(key)};
    }
    // A certificate signed by the test's CA (ca.crt) for the names given.
    Pem SignedByCa(const std::string& name, const std::string& alt_names)
    {
        const std::string ca = dir_.file("ca.crt"), ca_key = dir_.file("ca.key");
        if (testsupport::ReadFileText(ca).empty())
            OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        const std::string cert = dir_.file(name + ".crt"), key = dir_.file(name + ".key"),
                          csr = dir_.file(name + ".csr"), ext = dir_.file(name + ".ext");
        OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                 csr, "-subj", "/CN=" + name});
        testsupport::Run({"sh", "-c", "printf 'subjectAltName=%s\\n' \"$1\" > \"$2\"", "sh", alt_names, ext});
        OpenSsl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
                 "2", "-extfile", ext});
        return {testsupport::ReadFileText(cert), testsupport::ReadFileText(key)};
    }
    std::unique_ptr<devsim::OnvifDevice> Device(const Pem& pem, uint16_t port = 0)
    {
        devsim::OnvifOptions o;
        o.port = port;
        o.tls_cert_pem = pem.cert;
        o.tls_key_pem = pem.key;
        return soaptest::StartDevice(o);
    }
    // Logs in to address:port; true once the camera is ready.
    bool Ready(const std::string& address, int port, int* slot, nctest::StatusLog& log)
    {
        EXPECT_EQ(netclient_login(slot, address.c_str(), port, soaptest::kUser, soaptest::kPassword,
                                  NETCLIENT_KIND_ONVIF, &nctest::StatusLog::Callback, &log, 0),
                  NETCLIENT_OK);
        log.WaitUntil([](const std::vector<nctest::Status>& s) {
            for (const nctest::Status& e : s)
                if (e.event == NETCLIENT_STATUS_READY || e.event == NETCLIENT_STATUS_LOGIN_FAILED)
                    return true;
            return false;
        });
        for (int e : log.Events())
            if (e == NETCLIENT_STATUS_READY)
                return true;
        return false;
    }
    static std::string Pin(int slot)
    {
        std::string pin;
        onvif::WithCamera(slot, [&](onvif::ipc_onvif& c) {
            pin = c.tls_pin;
            return 0;
        });
        return pin;
    }
    static bool DeviceInfo(int slot)
    {
        OnvifDeviceInfo info{};
        return netclient_get_devinfo(slot, &info) == NETCLIENT_OK && std::string(info.manufacturer) != "";
    }

    testsupport::TempDir dir_{"netclient_tls"};
};

TEST_F(NetclientTls, HttpsLoginsGoOverTlsAndPinTheFirstSelfSignedCertificate)
{
    const Pem first = SelfSigned("camera"), other = SelfSigned("impostor");
    auto device = Device(first);
    const int port = device->port();
    struct Case {
        const char* name;
        std::string address;
        bool ready;
    };
    const Case cases[] = {
        {"https address", "https://127.0.0.1", true},
        {"the scheme in capitals", "HTTPS://127.0.0.1", true},
        {"plain http to a TLS port", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nctest::StatusLog log;
        int slot = -1;
        EXPECT_EQ(Ready(c.address, port, &slot, log), c.ready);
        if (c.ready) {
            EXPECT_EQ(Pin(slot).size(), 64u) << "the self-signed certificate is pinned";
            EXPECT_TRUE(DeviceInfo(slot));
        }
        netclient_logout(slot);
    }

    // Another certificate at the same address and port: refused, until
    // the pinned one is back.
    nctest::StatusLog log;
    int slot = -1;
    ASSERT_TRUE(Ready("https://127.0.0.1", port, &slot, log));
    const size_t requests = device->Requests().size();
    device->Stop();
    device.reset();
    auto impostor = Device(other, uint16_t(port));
    ASSERT_EQ(impostor->port(), port);
    EXPECT_FALSE(DeviceInfo(slot)) << "a camera showing another certificate";
    EXPECT_TRUE(impostor->Requests().empty()) << "no request (and no credential) reached it";
    impostor->Stop();
    impostor.reset();
    device = Device(first, uint16_t(port));
    EXPECT_TRUE(DeviceInfo(slot)) << "the pinned certificate again";
    EXPECT_GT(requests, 0u);
}

// A camera whose certificate a CA of the system's store vouches for
// (SSL_CERT_FILE names the test's CA): taken without a pin when it names the
// camera's address; one naming another host is self-signed as far as the
// camera goes, taken at first use and pinned.
TEST_F(NetclientTls, CertificatesOfATrustedCaNeedNoPinWhenTheyNameTheCamera)
{
    const Pem named = SignedByCa("named", "IP:127.0.0.1"), elsewhere = SignedByCa("elsewhere", "DNS:other.example");
    setenv("SSL_CERT_FILE", dir_.file("ca.crt").c_str(), 1);
    struct Case {
        const char* name;
        const Pem* pem;
        bool pinned;
    };
    for (const Case& c : {Case{"the camera's address", &named, false}, Case{"another host", &elsewhere, true}}) {
        SCOPED_TRACE(c.name);
        auto device = Device(*c.pem);
        nctest::StatusLog log;
        int slot = -1;
        ASSERT_TRUE(Ready("https://127.0.0.1", device->port(), &slot, log));
        EXPECT_EQ(!Pin(slot).empty(), c.pinned);
        EXPECT_TRUE(DeviceInfo(slot));
        netclient_logout(slot);
    }
}

}  // namespace
