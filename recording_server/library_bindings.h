// The server's device and conversion interfaces over the real libraries:
// IDeviceAccess over the DRSA_ exports of libOmnivane.so, IMediaConverter
// over the Converter_ exports of libMuxwell.so. Both are loaded at start
// from the program's folder (else the loader's search path), so that the
// server runs, and says why it cannot record, when one is missing.
#pragma once

#include <memory>
#include <string>

#include "device_services.h"

namespace cantorel {

// Null with the reason in *error when the library or one of its required
// exports is missing. A device library without the frame-callback export
// loads, but connects no stream (*error then names what is missing).
std::unique_ptr<IDeviceAccess> LoadDeviceLibrary(const std::string& folder, std::string* error);
std::unique_ptr<IMediaConverter> LoadConverterLibrary(const std::string& folder, std::string* error);

}  // namespace cantorel
