// Text helpers of the device's web answers, shared by the CGI side and the
// album.
#pragma once

#include <string>

namespace devsim {

// s with & < > " ' as XML entities.
std::string XmlEscape(const std::string& s);
// The raw value of name in a query "a=1&b=2".
bool QueryValue(const std::string& query, const std::string& name, std::string* value);
// A form-encoded value: "+" and "%20" give a space; a bad escape is kept
// as it is.
std::string FormDecode(const std::string& s);

}  // namespace devsim
