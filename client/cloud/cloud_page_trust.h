// Whether a server's certificate chain is trusted by the certificates of
// one file alone (the cloud pages' [Cloud] CaFile), for one host name or
// address. The browser of the cloud pages asks this only for chains its
// own checks refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

// pem_chain: the server's certificate first, then any intermediates, each
// PEM text. False for an empty chain or file, an unreadable certificate,
// a chain that does not lead to a certificate of ca_file, one outside its
// dates, or a server certificate not made out to host.
bool ChainTrustedByCaFile(const std::vector<std::string>& pem_chain, std::string_view host,
                          const std::string& ca_file);

}  // namespace talvoro
