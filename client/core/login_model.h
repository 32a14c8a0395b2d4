// The login dialog without widgets: which users and languages it offers,
// the remember-password and automatic-login boxes, the remembered-password
// placeholder, the password check and the language switch. The Qt dialog
// (ui/login_dialog.h) shows this state and forwards the operator's acts.
//
// Remembered password: a user who chose "remember" at the last login gets
// a placeholder of 8 random characters in the password box; left as it
// is, the login takes no password. The placeholder is new at every
// opening, so one seen earlier no longer passes. Nothing of the password
// itself is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "language.h"
#include "user_store.h"

namespace talvoro {

// Control ids of the login dialog; each text is the CTRLSTRINGTABLE text of
// the same id.
namespace login_ctrl {
inline constexpr int kPassword = 1001;
inline constexpr int kLanguage = 1002;
inline constexpr int kLogin = 1003;
inline constexpr int kCancel = 1004;
inline constexpr int kUserLabel = 1005;
inline constexpr int kPasswordLabel = 1006;
inline constexpr int kLanguageLabel = 1007;
inline constexpr int kRemember = 1008;
inline constexpr int kUser = 1009;
inline constexpr int kAutoLogin = 1309;
}  // namespace login_ctrl
// The controls whose texts are set at opening and at a language switch.
inline constexpr int kLoginTextIds[] = {1005, 1006, 1003, 1007, 1004, 1008, 1309};
// MSGSTRINGTABLE text of a wrong password.
inline constexpr int kWrongPasswordTextId = 131;
inline constexpr size_t kPlaceholderChars = 8;

struct LoginUserItem {
    int32_t id = 0;
    std::string name;

    bool operator==(const LoginUserItem&) const = default;
};

struct LoginModelEnv {
    UserStoreEnv users;  // the user store's environment
    LanguageCatalog* catalog = nullptr;  // ClientLanguage()
    // Writes the chosen language id as "defaultlan" of config.ini.
    std::function<bool(const std::string& language_id)> write_language_choice;
    // Makes the written choice the language of the whole client.
    std::function<void()> select_language;
    // A new placeholder; RandomAlphanumeric(8) otherwise.
    std::function<std::string()> placeholder;
};

class LoginModel {
public:
    explicit LoginModel(LoginModelEnv env = {});

    // Loads a list of the dialog's own. automatic: the last user chose
    // automatic login, and has been made CurrentUser. 0, -22 or -12.
    int LoadLoginUsers(bool* automatic);
    // At opening: a new placeholder, the languages (the current one
    // selected), the users (the last one selected, else the first) and the
    // remember state of the selected user.
    void Open();
    // Cleared by the main window for the login after a log-out.
    void SetLanguageEnabled(bool enabled) { language_enabled_ = enabled; }

    const std::vector<LoginUserItem>& Users() const { return users_; }
    int SelectedUser() const { return selected_user_; }  // -1: none
    bool RememberChecked() const { return remember_; }
    bool AutoChecked() const { return auto_; }
    bool AutoEnabled() const { return remember_; }
    // What the password box holds.
    const std::string& PasswordText() const { return password_; }
    const std::vector<LanguageRecord>& Languages() const { return languages_; }
    int SelectedLanguage() const { return selected_language_; }  // -1: none
    bool LanguageEnabled() const { return language_enabled_; }
    const std::string& Placeholder() const { return placeholder_; }
    const UserList* List() const { return list_.get(); }

    // The operator's acts.
    void SelectUser(int index);
    void ClickRemember(bool checked);
    void ClickAuto(bool checked);
    void SetPasswordText(std::string text);

    enum class LoginOutcome {
        NoUser,  // nothing selected: nothing happens
        Accepted,  // CurrentUser is set and the flags saved
        WrongPassword,  // show MSGSTRINGTABLE 131, stay open
    };
    LoginOutcome Login();

    // Writes and selects the language; the view then sets its texts again.
    // False (nothing changed) for an index out of range or a failed write.
    bool ChooseLanguage(int index);

private:
    void ApplyRememberState();
    // The catalog's files, the current one selected.
    void ReadLanguages();
    LanguageCatalog& Catalog() const;

    LoginModelEnv env_;
    UserStore store_;
    std::unique_ptr<UserList> list_;
    std::vector<LoginUserItem> users_;
    int selected_user_ = -1;
    bool remember_ = false;
    bool auto_ = false;
    std::string password_;
    std::string placeholder_;
    std::vector<LanguageRecord> languages_;
    int selected_language_ = -1;
    bool language_enabled_ = true;
};

}  // namespace talvoro
