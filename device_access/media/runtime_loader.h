// Loaders of the optional libraries that the device access library uses
// without linking them: the video play library (Framix) and the AVI writer
// (KX_AVI). Without a library the rest of the library works; the functions
// that need it answer 10200.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace DRSA_Media {

class CRuntimeLibrary {
public:
    // functions: the names looked up, in lookup order.
    CRuntimeLibrary(std::string file_name, std::vector<std::string> functions);
    ~CRuntimeLibrary();
    CRuntimeLibrary(const CRuntimeLibrary&) = delete;
    CRuntimeLibrary& operator=(const CRuntimeLibrary&) = delete;

    // Folders tried in order before the system's own library search.
    void SetSearchFolders(std::vector<std::string> folders) { folders_ = std::move(folders); }

    // 0 loaded; 10002 already loaded (nothing is looked up again); 10100 the
    // file is found nowhere; 10200 at the first missing function: those
    // before it stay usable, those after it stay null, and the library stays
    // loaded (it is never unloaded).
    int Load();
    bool Loaded() const { return module_ != nullptr; }
    int LastResult() const { return last_result_; }
    // The function looked up at position i, or null; any thread.
    void* Function(size_t i) const { return i < pointers_.size() ? pointers_[i].load() : nullptr; }
    void* Function(const std::string& name) const;
    const std::string& FileName() const { return file_name_; }

    // Load triggers load only an enabled library.
    std::atomic<bool> enabled{true};

private:
    std::mutex load_mutex_;  // leaf; one Load at a time
    std::string file_name_;
    std::vector<std::string> names_;
    std::vector<std::atomic<void*>> pointers_;
    std::vector<std::string> folders_;
    std::atomic<void*> module_{nullptr};
    std::atomic<int> last_result_{0};
};

// The video play library's 41 functions in lookup order.
const std::vector<std::string>& FramixFunctionNames();
// The AVI writer's three functions.
const std::vector<std::string>& KxAviFunctionNames();

// Both loaders of the process. The AVI writer is looked for beside this
// library (else beside the program), the video play library beside the
// program; then each by the system's library search.
struct RuntimeLibraries {
    RuntimeLibraries();
    CRuntimeLibrary avi;
    CRuntimeLibrary framix;

    // Mode 2 disables the video play library, any other mode enables it;
    // the AVI writer stays enabled. Acts on the next load.
    void SetDecodeMode(int mode);
    // Loads each enabled library that is not yet loaded, AVI writer first.
    // Results are kept in the loaders, not reported.
    void LoadEnabled();
};

RuntimeLibraries& ProcessRuntimeLibraries();

}  // namespace DRSA_Media
