// The C face of Sifton: thin shims over the manager and the parse methods.
#include "debug_log.h"
#include "parse_manager.h"

#include <sifton.h>

using namespace Parse;

namespace {

// Runs while the library is being loaded, so the tag is in place before the first export can log.
__attribute__((constructor)) void SetTag() { System::SetLogTag("Parse"); }

}  // namespace

extern "C" {

SIFTON_API int Parse_Initialize(void)
{
    // An exception must not cross into a C caller, so whatever is thrown below becomes a code: 1
    // here and in the calls that take an existing handle, 3 from the two creating calls.
    try {
        return Manager().Initialize();
    } catch (...) {
        return 1;
    }
}

SIFTON_API int Parse_Release(void)
{
    try {
        return Manager().Release();
    } catch (...) {
        return 1;
    }
}

SIFTON_API int Parse_CreateFileToStreamEx(int* handle, const char* source_path, int, Parse_FrameCallback callback,
                                          Parse_EndCallback end_callback, void* user)
{
    try {
        if (!handle) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        // The lambda receives the handle number first, because the method needs it for its
        // callbacks from the start. It captures this call's arguments by reference and so is valid
        // only until the call returns.
        return Manager().Create(
            [&](int h, int* code) {
                return CParseManager::Make<CFileStream>(h, code, source_path, callback, end_callback, user);
            },
            handle);
    } catch (...) {
        return 3;
    }
}

SIFTON_API int Parse_CreateFileToStream(int* handle, const char* source_path, int format,
                                        Parse_FrameCallback callback, void* user)
{
    // Without an end callback the parse runs the same way; DisposeEnd then returns without
    // reporting.
    return Parse_CreateFileToStreamEx(handle, source_path, format, callback, nullptr, user);
}

SIFTON_API int Parse_CreateStreamEx(int* handle, int, Parse_FrameCallback callback, Parse_EndCallback end_callback,
                                    void* user)
{
    try {
        if (!handle) {
            MEDIA_LOG_FAILED();
            return 1;
        }
        return Manager().Create(
            [&](int h, int* code) {
                return CParseManager::Make<CStreamToStream>(h, code, callback, end_callback, user);
            },
            handle);
    } catch (...) {
        return 3;
    }
}

SIFTON_API int Parse_CreateStream(int* handle, int format, Parse_FrameCallback callback, void* user)
{
    return Parse_CreateStreamEx(handle, format, callback, nullptr, user);
}

SIFTON_API int Parse_Input(int handle, const void* data, int length)
{
    try {
        int code = 1;
        // The shared_ptr keeps the method's memory alive until this call is done, even if the
        // handle is destroyed on another thread meanwhile. With no method found, code is the
        // result: what Find put there, or the initial 1.
        const std::shared_ptr<IParseMethod> m = Manager().Find(handle, &code);
        return m ? m->Input(data, length) : code;
    } catch (...) {
        return 1;
    }
}

SIFTON_API int Parse_InputEnd(int handle)
{
    try {
        int code = 1;
        const std::shared_ptr<IParseMethod> m = Manager().Find(handle, &code);
        // A handle made from a file answers 1 here, since its reader signals the end itself.
        return m ? m->InputEnd() : code;
    } catch (...) {
        return 1;
    }
}

SIFTON_API int Parse_GetInformation(int handle, StreamInformation* out)
{
    try {
        // Checked before the lookup, so a null out gives 2 even for an unknown handle. CopyTo
        // writes through the pointer without a check of its own.
        if (!out) {
            MEDIA_LOG_FAILED();
            return 2;
        }
        int code = 1;
        const std::shared_ptr<IParseMethod> m = Manager().Find(handle, &code);
        return m ? m->GetInformation(out) : code;
    } catch (...) {
        return 1;
    }
}

SIFTON_API int Parse_Destroy(int handle)
{
    try {
        return Manager().Destroy(handle);
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
