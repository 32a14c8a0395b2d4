// The C face of Muxwell: thin shims over the handle table and the
// conversion methods. No exception leaves.
#include "converter_manager.h"
#include "debug_log.h"

#include <muxwell.h>

using namespace Converter;

namespace {

// Runs as the library loads, so the tag is set before a caller can reach the functions below.
__attribute__((constructor)) void SetTag() { System::SetLogTag("Converter"); }

}  // namespace

extern "C" {

MUXWELL_API int Converter_Initialize(void)
{
    try {
        return Manager().Initialize();
    } catch (...) {
        return CONVERTER_ERROR;
    }
}

MUXWELL_API int Converter_Release(void)
{
    try {
        return Manager().Release();
    } catch (...) {
        return CONVERTER_ERROR;
    }
}

MUXWELL_API int Converter_CreateFile(int* handle, const char* source_path, const char* destination_path, int format,
                                     Converter_ProgressCallback callback, void* user)
{
    try {
        // The callback is required here, whereas the two stream creates accept null and their
        // DisposeData then returns kDropped.
        if (!handle || !callback) {
            MEDIA_LOG_FAILED();
            return CONVERTER_ERROR;
        }
        // Capturing by reference is sound because the table runs the maker before Create returns.
        // A callback can already receive h while *handle is still unset, since the table writes it
        // only after the maker succeeds with code 0.
        return Manager().Create(
            [&](int h, int* code) {
                return CConverterManager::Make<CFileToFile>(h, code, source_path, destination_path, format, callback, user);
            },
            handle);
    } catch (...) {
        // Whatever is thrown, such as bad_alloc, is answered as out of memory.
        return CONVERTER_NO_MEMORY;
    }
}

MUXWELL_API int Converter_CreateFileToStream(int* handle, const char* source_path, int format,
                                             Converter_DataCallback callback, void* user)
{
    try {
        if (!handle) {
            MEDIA_LOG_FAILED();
            return CONVERTER_ERROR;
        }
        return Manager().Create(
            [&](int h, int* code) { return CConverterManager::Make<CFileStream>(h, code, source_path, format, callback, user); }, handle);
    } catch (...) {
        return CONVERTER_NO_MEMORY;
    }
}

MUXWELL_API int Converter_CreateStream(int* handle, int format, Converter_DataCallback callback, void* user)
{
    try {
        if (!handle) {
            MEDIA_LOG_FAILED();
            return CONVERTER_ERROR;
        }
        return Manager().Create([&](int h, int* code) { return CConverterManager::Make<CStreamToStream>(h, code, format, callback, user); },
                                handle);
    } catch (...) {
        return CONVERTER_NO_MEMORY;
    }
}

MUXWELL_API int Converter_Input(int handle, const void* data, int length)
{
    try {
        int code = CONVERTER_ERROR;
        // The shared pointer keeps the method alive if another thread destroys the handle during
        // Input, and the table lock is already free, so a blocked Input holds up no other handle.
        const std::shared_ptr<IConverterMethod> m = Manager().Find(handle, &code);
        return m ? m->Input(data, length) : code;
    } catch (...) {
        return CONVERTER_ERROR;
    }
}

MUXWELL_API int Converter_Destroy(int handle)
{
    try {
        // Buffered input is still converted while this call waits, so data callbacks can arrive
        // before it returns.
        return Manager().Destroy(handle);
    } catch (...) {
        return CONVERTER_ERROR;
    }
}

}  // extern "C"
