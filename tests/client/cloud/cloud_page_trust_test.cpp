// ChainTrustedByCaFile, the check behind a certificate the cloud pages'
// browser refused, against certificates made by the openssl command.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_page_trust.h"
#include "cloud_stub.h"

using talvoro::ChainTrustedByCaFile;

namespace {

// The chain must lead to the file's CA and be made out to the host.
TEST(CloudPageTrust, ChainAgainstCaFile)
{
    const testsupport::TestCertificates certs;
    // Without real certificates the rows that expect a refusal would pass for the wrong reason, so
    // the test stops here.
    ASSERT_TRUE(certs.Made());
    testsupport::TempDir dir("cloud_page_trust");
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read. It has PEM markers but no certificate between them.
    std::ofstream(dir.file("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
    const struct {
        const char* name;
        std::vector<std::string> chain;
        const char* host;
        std::string ca_file;
        bool trusted;
    } cases[] = {
        {"signed by the CA, address", {certs.server.cert_pem}, "127.0.0.1", certs.ca_file(), true},
        {"signed by the CA, name", {certs.server.cert_pem}, "localhost", certs.ca_file(), true},
        {"another host", {certs.server.cert_pem}, "other.example", certs.ca_file(), false},
        {"another address", {certs.server.cert_pem}, "127.0.0.2", certs.ca_file(), false},
        {"made out to another name", {certs.other_name.cert_pem}, "127.0.0.1", certs.ca_file(), false},
        {"the other name itself", {certs.other_name.cert_pem}, "other.example", certs.ca_file(), true},
        {"self-signed", {certs.self_signed.cert_pem}, "127.0.0.1", certs.ca_file(), false},
        {"CaFile missing", {certs.server.cert_pem}, "127.0.0.1", dir.file("missing.pem"), false},
        {"no CaFile", {certs.server.cert_pem}, "127.0.0.1", "", false},
        {"CaFile without certificates", {certs.server.cert_pem}, "127.0.0.1", dir.file("garbage.pem"), false},
        {"no chain", {}, "127.0.0.1", certs.ca_file(), false},
        {"not a certificate", {"garbage"}, "127.0.0.1", certs.ca_file(), false},
        {"no host", {certs.server.cert_pem}, "", certs.ca_file(), false},
    };
    // The name in the message tells which row failed, and the loop carries on with the rest.
    for (const auto& c : cases)
        EXPECT_EQ(ChainTrustedByCaFile(c.chain, c.host, c.ca_file), c.trusted) << c.name;
}

}  // namespace
