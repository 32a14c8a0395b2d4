// The cloud service's own pages (login, sign-up, account change, password
// reminder) in a Qt WebEngine browser, over CloudPageSession: the page of
// the mode on the chosen server, the result read from the cookies the
// page sets on its own host, a server switch reloading on the other host.
//
// The browser's profile is off the record (cookies, cache and storage stay
// in memory and go with the dialog). A certificate the browser refuses is
// taken only when its chain leads to a certificate of [Cloud] CaFile and
// names the page's host; otherwise the page is refused with -14, as is a
// page that does not load.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "cloud_dialogs.h"

class QTimer;
class QWebEngineCookieStore;
class QWebEngineProfile;
class QWebEngineView;

namespace talvoro {

class CloudWebPage;

// Before QApplication: the attribute WebEngine needs, and, as root, the
// browser's sandbox off (Chromium refuses to start as root with it), said
// once on stderr when the first page dialog opens. Idempotent.
void PrepareCloudWebPages();
// After QApplication: whether the browser can run (its helper process is
// there); the device page's CloudWebPagesAvailable() follows it.
bool InitCloudWebPages();

inline constexpr int kCloudPageTitle = 616;
// Quiet spell after the page's last cookie before it is read: a page sets
// its result as several cookies in a row.
inline constexpr int kCloudCookieQuietMs = 100;

class CCloudAccountLoginDlg : public QDialog {
public:
    explicit CCloudAccountLoginDlg(CloudDialogEnv env, QWidget* parent = nullptr);
    ~CCloudAccountLoginDlg() override;

    // Before the dialog runs: the caller's record (opttype -1; for the change
    // page the account in username) and the page (CloudPageMode).
    void SetResult(CloudPageResult* result) { result_ = result; }
    void SetMode(int mode) { mode_ = mode; }

    // Loads the page of the mode (done when the dialog is shown).
    void Open();
    int Mode() const;
    std::string PageUrl() const;
    // The page's cookies as the dialog holds them ("a=1; b=2").
    std::string CookieText() const;
    QWebEngineView* View() const { return view_; }
    QWebEngineProfile* Profile() const { return profile_; }
    // Page loads finished so far, successful or not (tests).
    int LoadsFinished() const { return loads_finished_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class CloudWebPage;
    void Load();
    void CookieAdded(const QString& domain, const QByteArray& name, const QByteArray& value);
    void Decide();
    void Refuse();

    CloudDialogEnv env_;
    CloudPageResult* result_ = nullptr;
    CloudPageResult none_;
    int mode_ = kCloudPageLogin;
    std::unique_ptr<CloudPageSession> session_;
    QWebEngineProfile* profile_ = nullptr;
    CloudWebPage* page_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QTimer* quiet_ = nullptr;
    bool refused_ = false;  // -14 shown for the current page
    int loads_finished_ = 0;
};

// The web-page dialog as the device page's hooks run it.
CloudWebPageRunner CloudWebPages(CloudDialogEnv env);

}  // namespace talvoro
