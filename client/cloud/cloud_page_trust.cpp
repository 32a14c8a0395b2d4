/*
 * Checks a server's PEM certificate chain against the certificates of one CA file, using OpenSSL.
 * The first certificate is the one verified; the others only help to build a path to the file's
 * certificates, and the store is filled from that file alone. A failure at any step, from reading
 * the PEM text to setting up the check, gives false.
 */
#include "cloud_page_trust.h"

#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace talvoro {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Frees the stack only: its certificates belong to the caller's list.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ReadPem(const std::string& pem)
{
    // The BIO reads pem's memory in place, so pem must stay alive until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!bio)
        return nullptr;
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

}  // namespace

bool ChainTrustedByCaFile(const std::vector<std::string>& pem_chain, std::string_view host,
                          const std::string& ca_file)
{
    if (pem_chain.empty() || ca_file.empty() || host.empty())
        return false;
    // Declared before ctx and untrusted so that it is destroyed after them: both hold plain
    // pointers to these certificates.
    std::vector<X509Ptr> certs;
    for (const std::string& pem : pem_chain) {
        certs.push_back(ReadPem(pem));
        if (!certs.back())
            return false;
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    std::unique_ptr<STACK_OF(X509), X509StackFree> untrusted(sk_X509_new_null());
    if (!store || !ctx || !untrusted || X509_STORE_load_file(store.get(), ca_file.c_str()) != 1)
        return false;
    for (size_t i = 1; i < certs.size(); ++i)
        sk_X509_push(untrusted.get(), certs[i].get());
    if (X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const std::string name(host);
    // An address is matched against the certificate's IP entries, a name
    // against its DNS entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
        return false;
    // The call can also return a negative error, so the result is compared with 1 and not just
    // tested for nonzero.
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace talvoro
