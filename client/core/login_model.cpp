/*
 * Holds the state of a login dialog and decides whether a login is accepted. LoadLoginUsers reads
 * the user list and may log the last user in at once; otherwise Open fills the rows and fields
 * from that list, the click and select methods change them, and Login checks the result. A
 * remembered password is shown as a random placeholder, which Login recognises in place of the
 * real one.
 */
#include "login_model.h"

#include <new>

#include "app_settings.h"
#include "common_helpers.h"
#include "system/text.h"
#include "text_ids.h"

namespace talvoro {

// store_ is built from env_.users, so env_ must be declared before store_ in the class.
LoginModel::LoginModel(LoginModelEnv env) : env_(std::move(env)), store_(env_.users) {}

LanguageCatalog& LoginModel::Catalog() const { return env_.catalog ? *env_.catalog : ClientLanguage(); }

// The result kAppOk alone does not mean that someone is logged in; *automatic tells that.
int LoginModel::LoadLoginUsers(bool* automatic)
{
    if (automatic)
        *automatic = false;
    list_.reset(new (std::nothrow) UserList);
    if (!list_)
        return kAppMemoryLimit;
    if (store_.LoadUsers(*list_) != 0)
        return kAppDatabaseError;
    // An id of 0 means there is no last user.
    const int32_t last = list_->LastUserId();
    if (last == 0)
        return kAppOk;
    const std::optional<UserRecord> user = list_->Find(last);
    // Root and cloud users never log in, automatically or otherwise.
    if (!user || user->clouduser || user->privilege == 0 || !user->auto_login)
        return kAppOk;
    SetCurrentUser(*user);
    if (automatic)
        *automatic = true;
    return kAppOk;
}

void LoginModel::Open()
{
    placeholder_ = env_.placeholder ? env_.placeholder() : RandomAlphanumeric(kPlaceholderChars);

    ReadLanguages();

    users_.clear();
    selected_user_ = -1;
    if (list_) {
        const int32_t last = list_->LastUserId();
        for (const UserRecord& u : list_->Entries()) {
            if (u.privilege == 0 || u.clouduser)
                continue;
            // Taken before the push, so it is the row this user is about to get. With ids 1
            // (privilege 0), 2 and 3 and last user 3, id 1 is skipped, 2 gets row 0 and 3 gets row
            // 1.
            if (u.id == last)
                selected_user_ = int(users_.size());
            users_.push_back({u.id, u.name});
        }
    }
    // Without users the index stays -1, and Login answers NoUser.
    if (selected_user_ < 0 && !users_.empty())
        selected_user_ = 0;

    remember_ = false;
    auto_ = false;
    password_.clear();
    if (selected_user_ >= 0) {
        const std::optional<UserRecord> u = list_->Find(users_[size_t(selected_user_)].id);
        if (u && u->keeppwd) {
            remember_ = true;
            password_ = placeholder_;
        }
    }
    ApplyRememberState();
}

// Finds the current language by its path; the index stays -1 when no record matches.
void LoginModel::ReadLanguages()
{
    LanguageCatalog& catalog = Catalog();
    languages_ = catalog.Records();
    selected_language_ = -1;
    if (const std::optional<LanguageRecord> current = catalog.Current())
        for (size_t i = 0; i < languages_.size(); ++i)
            if (languages_[i].path == current->path) {
                selected_language_ = int(i);
                break;
            }
}

// Without remembering, automatic login is switched off and the password field emptied.
void LoginModel::ApplyRememberState()
{
    if (!remember_) {
        auto_ = false;
        password_.clear();
    }
}

void LoginModel::SelectUser(int index)
{
    if (index < 0 || size_t(index) >= users_.size())
        return;
    selected_user_ = index;
    // Looked up by id, because users_ leaves out some entries and its indexes differ from those of
    // the list.
    const std::optional<UserRecord> u = list_ ? list_->Find(users_[size_t(index)].id) : std::nullopt;
    remember_ = u && u->keeppwd;
    // Drops whatever was typed for the user selected before.
    password_ = remember_ ? placeholder_ : std::string();
}

void LoginModel::ClickRemember(bool checked)
{
    remember_ = checked;
    ApplyRememberState();
}

void LoginModel::ClickAuto(bool checked) { auto_ = remember_ && checked; }

void LoginModel::SetPasswordText(std::string text) { password_ = std::move(text); }

LoginModel::LoginOutcome LoginModel::Login()
{
    if (selected_user_ < 0 || !list_)
        return LoginOutcome::NoUser;
    std::optional<UserRecord> user = list_->Find(users_[size_t(selected_user_)].id);
    if (!user)
        return LoginOutcome::NoUser;
    // Cut before both comparisons; a placeholder longer than kUserPasswordChars could therefore
    // never match.
    const std::string typed(platform::Utf8PrefixChars(password_, kUserPasswordChars));
    // The stored flag and the box must both be set. The check for an empty placeholder keeps an
    // empty field from matching it.
    const bool remembered = user->keeppwd && remember_ && !placeholder_.empty() && typed == placeholder_;
    if (!remembered && !store_.CheckUserPassword(typed, user->id))
        return LoginOutcome::WrongPassword;
    // Changes a copy of the record: the current user gets the new flags here, the database below.
    user->keeppwd = remember_;
    user->auto_login = auto_;
    SetCurrentUser(*user);
    // A failure to save the flags does not stop the login.
    store_.SaveLoginFlags(user->id, remember_, auto_);
    return LoginOutcome::Accepted;
}

// The choice is written first; if that fails, the running language and the lists stay as they
// were.
bool LoginModel::ChooseLanguage(int index)
{
    if (!language_enabled_ || index < 0 || size_t(index) >= languages_.size())
        return false;
    const std::string id = languages_[size_t(index)].id;
    const bool written = env_.write_language_choice
                             ? env_.write_language_choice(id)
                             : ClientSettings(SettingsEnvironment::ForProgram()).WriteLanguageChoice(id);
    if (!written)
        return false;
    if (env_.select_language)
        env_.select_language();
    else
        SelectLanguage();
    // Reads the records again so that the list and the selected row follow the new language.
    ReadLanguages();
    return true;
}

}  // namespace talvoro
