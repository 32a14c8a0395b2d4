/*
 * Loads optional shared libraries at run time and keeps the addresses of a fixed list of their
 * functions, so callers get null for a function that is not there. Load tries the search folders,
 * then the system search, and fills pointers_ in step with names_. RuntimeLibraries holds the two
 * loaders of the process and gives them their folders when it is built. SetDecodeMode must come
 * before LoadEnabled to keep the play library out, since a loaded library is not unloaded.
 */
#include "media/runtime_loader.h"

#include <drsa_types.h>
#include <system/program_dir.h>

#include <dlfcn.h>

namespace DRSA_Media {

// pointers_ takes its size from names_, which is declared and so initialised before it; swapping
// the two members would size it from an unbuilt vector.
CRuntimeLibrary::CRuntimeLibrary(std::string file_name, std::vector<std::string> functions)
    : file_name_(std::move(file_name)), names_(std::move(functions)), pointers_(names_.size())
{
}

// Loaded libraries stay for the life of the process: players and writers
// may hold their functions on other threads until the very end.
CRuntimeLibrary::~CRuntimeLibrary() = default;

int CRuntimeLibrary::Load()
{
    std::lock_guard<std::mutex> lk(load_mutex_);
    // Also reached after a load that stopped at a missing function: module_ is set by then, so the
    // lookup is not resumed.
    if (module_)
        return last_result_ = DRSA_ERR_OUT_OF_ORDER;
    void* module = nullptr;
    // RTLD_NOW makes a library with unresolved functions fail here and not at a later call;
    // RTLD_LOCAL keeps its symbols from being used to resolve other libraries.
    for (const std::string& folder : folders_)
        if ((module = dlopen((folder + "/" + file_name_).c_str(), RTLD_NOW | RTLD_LOCAL)))
            break;
    if (!module)
        module = dlopen(file_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module)
        return last_result_ = DRSA_ERR_NOT_SUPPORTED;
    // Set before the lookups, so Loaded() can be true while pointers are still null; users have to
    // check the pointer itself.
    module_ = module;
    for (size_t i = 0; i < names_.size(); ++i) {
        void* f = dlsym(module, names_[i].c_str());
        if (!f)
            return last_result_ = DRSA_ERR_FUNCTION_MISSING;
        pointers_[i] = f;
    }
    return last_result_ = DRSA_OK;
}

// Null both for a name that is not in the list and for one not yet found, so a newly used function
// must be added to the list first.
void* CRuntimeLibrary::Function(const std::string& name) const
{
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name)
            return pointers_[i].load();
    return nullptr;
}

const std::vector<std::string>& FramixFunctionNames()
{
    // The spellings, Rigister included, are what dlsym looks up and what callers ask for. The
    // order counts too: it is the index for Function(i), and a missing name leaves those after it
    // null.
    static const std::vector<std::string> names = {
        "Framix_SetStreamOpenMode", "Framix_OpenStream", "Framix_OpenStreamEx", "Framix_InputData",
        "Framix_CloseStream", "Framix_Play", "Framix_Stop", "Framix_SetOverlayMode", "Framix_ConvertToBmpFile",
        "Framix_SnapBMP", "Framix_PlaySound", "Framix_StopSound", "Framix_ThrowBFrameNum", "Framix_SetPicQuality",
        "Framix_ChangeBright", "Framix_ChangeContrast", "Framix_SetDisplayCallBack", "Framix_RigisterDrawFun",
        "Framix_RigisterDrawFun_Ex", "Framix_GetLastError", "Framix_Slow", "Framix_Fast", "Framix_Pause",
        "Framix_SetVolume", "Framix_OneByOne", "Framix_OneByOneBack", "Framix_GetPlayedTime",
        "Framix_GetAbsoluteTime", "Framix_GetPictureSize", "Framix_GetCurrentFrameNum", "Framix_ResetSourceBufFlag",
        "Framix_ResetSourceBuffer", "Framix_SetSourceBufCallBack", "Framix_SetAIOverlayEnable",
        "Framix_SetPlaySpeed", "Framix_GetSourceBufferRemain", "Framix_SetDisplayRegion", "Framix_LockNewPort",
        "Framix_UnlockPort", "Framix_SetDisplayBuf", "Framix_RefreshPlay"};
    return names;
}

const std::vector<std::string>& KxAviFunctionNames()
{
    static const std::vector<std::string> names = {"AVI_API_Open", "AVI_API_Write", "AVI_API_Close"};
    return names;
}

namespace {

// The folder of the module that holds this code (the device access
// library), or empty.
std::string OwnFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname)
        return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    // A path of /opt/app/libx.so gives /opt/app; a bare file name has no folder and gives an empty
    // string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

RuntimeLibraries::RuntimeLibraries()
    : avi("libKX_AVI.so", KxAviFunctionNames()), framix("libFramix.so", FramixFunctionNames())
{
    const std::string program = platform::ProgramDir();
    const std::string own = OwnFolder();
    if (!own.empty() && own != program)
        avi.SetSearchFolders({own, program});
    else
        avi.SetSearchFolders({program});
    framix.SetSearchFolders({program});
}

void RuntimeLibraries::SetDecodeMode(int mode)
{
    avi.enabled = true;
    framix.enabled = mode != 2;
}

void RuntimeLibraries::LoadEnabled()
{
    if (avi.enabled)
        avi.Load();
    if (framix.enabled)
        framix.Load();
}

RuntimeLibraries& ProcessRuntimeLibraries()
{
    // Never destroyed: library threads may use loaded functions until exit.
    static RuntimeLibraries* libraries = new RuntimeLibraries();
    return *libraries;
}

}  // namespace DRSA_Media
