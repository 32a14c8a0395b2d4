// The settings window's C face: the kept login parameters, the modal run
// and the online state. GUI thread only.
#include "login_param.h"

#include <QApplication>
#include <QPointer>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "settings_window.h"

namespace {

struct Kept {
    CuiLoginParam login;
    std::vector<uint8_t> capability;
};
std::unique_ptr<Kept> g_kept;
// The album's calls run on other threads: they read only this copy.
std::atomic<int> g_login_handle{-1};
QPointer<device_settings::SettingsWindow> g_open;

void Wipe(CuiLoginParam& p)
{
    volatile unsigned char* b = reinterpret_cast<volatile unsigned char*>(&p);
    for (size_t i = 0; i < sizeof p; ++i)
        b[i] = 0;
}

}  // namespace

extern "C" int ConfigurationUISetLoginparam(const CuiLoginParam* login, const void* capability, size_t size)
{
    try {
        if (!login)
            return 10001;
        auto kept = std::make_unique<Kept>();
        std::memcpy(&kept->login, login, sizeof *login);
        if (capability && size > 0) {
            const auto* p = static_cast<const uint8_t*>(capability);
            kept->capability.assign(p, p + size);
        }
        if (g_kept)
            Wipe(g_kept->login);
        g_kept = std::move(kept);
        g_login_handle.store(g_kept->login.login_handle);
        return 0;
    } catch (...) {
        return 10001;
    }
}

extern "C" int ShowSettingsWindow(void)
{
    try {
        if (!g_kept)
            return 10002;
        if (g_open)
            return 10003;
        device_settings::SettingsWindow window(g_kept->login, g_kept->capability, QApplication::activeWindow());
        window.setModal(true);
        g_open = &window;
        window.exec();
        g_open = nullptr;
        // The callback and user value are the caller's for this run only.
        g_kept->login.callback = nullptr;
        g_kept->login.user = nullptr;
        return 0;
    } catch (...) {
        g_open = nullptr;
        return 10001;
    }
}

extern "C" void NotifyDeviceStatus(int online)
{
    if (g_open)
        g_open->SetOnline(online != 0);
}

namespace device_settings {
int KeptLoginHandle() { return g_login_handle.load(); }
}  // namespace device_settings
