// Helpers of the ONVIF SOAP tests: a simulated device on 127.0.0.1, a
// descriptor aimed at it, and the outside checks of what went over the
// wire (xmllint, the namespace of each operation element).
#pragma once

#include "onvif_device.h"
#include "onvif_soap.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace soaptest {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret&<pw>";

// A started device with one account (kUser, kPassword) unless the options
// name accounts; fails the calling test when it cannot start.
std::unique_ptr<devsim::OnvifDevice> StartDevice(devsim::OnvifOptions options);

// A zeroed descriptor for the device's address and port with the account.
OnvifRequestDescriptor Descriptor(const devsim::OnvifDevice& device, const char* user = kUser,
                                  const char* password = kPassword);

// Runs xmllint --noout over the documents; "" when every one is
// well-formed with every prefix declared, else xmllint's complaint.
std::string Xmllint(const std::vector<std::string>& documents);

// "" when the operation element of the request and the response element
// of the answer are in the namespace the table gives the service at the
// request's path; else what differs.
std::string NamespaceMismatch(const devsim::OnvifRequestLog& entry);

// --- events
// WireProblems over everything the device logged, as a failure of the
// calling test.
void CheckWire(const devsim::OnvifDevice& device);
// curl, the real tool, as a sender from outside with these arguments: the
// HTTP status it got, or minus curl's exit status.
long CurlStatus(const std::vector<std::string>& args);
// --- end of events
// --- PTZ service
// "" when every request and answer of entries is well-formed (xmllint),
// each one answered with its response is in the service's namespace, and
// no request carries the password; else what is wrong.
std::string WireProblems(const std::vector<devsim::OnvifRequestLog>& entries);
// --- end of the PTZ service

// --- image and overlay settings
// Every request and answer the device logged: well-formed with every
// prefix declared, each operation in the namespace of the service at its
// path; refusals only where a test asked for them. With BREVICAM_SEED_DIR
// set, the answers are also written there as fuzz seeds.
void ExpectWire(const devsim::OnvifDevice& device);
// --- end of image and overlay settings

// --- outside clients: the key=value lines a client script prints (a key
// may repeat), and the values of one key in order.
std::multimap<std::string, std::string> KeyValueLines(const std::string& text);
std::vector<std::string> Values(const std::multimap<std::string, std::string>& lines, const std::string& key);

}  // namespace soaptest
